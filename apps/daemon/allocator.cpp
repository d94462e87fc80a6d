// The service's allocator settings. `velquin` runs on jemalloc (linked in
// place of the C library's malloc, except in sanitizer builds, whose own
// allocator takes its place), which reads this string at its start:
//   * background_thread: a thread of jemalloc's own hands unused pages back
//     to the system, also while no allocation happens to do it;
//   * dirty_decay_ms 1000: pages freed stay mapped for about a second, long
//     enough to be reused by the next chunks of a transfer (no page faults in
//     a busy download), short enough that what peers made the service hold
//     (hostile ones included) is returned within seconds after they leave;
//   * muzzy_decay_ms 0: returned pages are released outright.
// The C library's allocator keeps freed memory at the top of each thread's
// heap unless its trim threshold is low, which costs page faults on every
// chunk; see design.md for the measurements behind the choice.
extern "C" {
// NOLINTNEXTLINE: the name is jemalloc's.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
