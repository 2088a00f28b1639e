#pragma once

#include <functional>

namespace mavolin {

// Runs `task` on the Qt main thread, from its event loop, after every task
// posted before it. Any thread may post, the main thread included (the task
// never runs inline). Without an application object, none made yet or gone
// already, the task is dropped on the calling thread; a task still waiting
// when the application object goes is dropped on the main thread.
void postToMainThread(std::function<void()> task);

} // namespace mavolin
