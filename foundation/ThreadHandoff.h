#pragma once

// Qt's own libraries are not built with ThreadSanitizer, so the ordering that
// QThreadPool gives between handing a job over and running it, and between a
// job's end and the thread that waits for the count, is invisible to it. These
// mark those two edges; they compile to nothing in other builds.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
inline void handoffRelease(void* address) { __tsan_release(address); }
inline void handoffAcquire(void* address) { __tsan_acquire(address); }
#else
inline void handoffRelease(void*) {}
inline void handoffAcquire(void*) {}
#endif
