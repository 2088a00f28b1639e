#pragma once

namespace mavolin {

// Called first thing in main(): up to 16 MiB of memory freed at the top of
// the heap stays with the process for reuse instead of going back to the
// system at once. A capture stream allocates several MiB of conversion
// buffers on the sound server's thread as it starts and frees them as it
// stops; handed back each time, every start paid the page faults of fresh
// memory again, 20-40 ms on a virtual machine, right while the user waits
// for audio. Returns whether the allocator took the setting.
bool keepFreedMemoryForReuse();

} // namespace mavolin
