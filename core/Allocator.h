#pragma once

namespace mavolin {

// Called first thing in main(): freed blocks of up to 16 MiB stay with the
// process for reuse (up to 32 MiB of them), instead of going back to the
// system at once. A capture stream allocates several MiB of conversion
// buffers as it starts and frees them as it stops; handed back each time,
// every start paid the page faults of fresh memory again, tens of
// milliseconds on a virtual machine, right while the user waits for audio.
void keepFreedMemoryForReuse();

} // namespace mavolin
