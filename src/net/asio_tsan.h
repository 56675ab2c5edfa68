#pragma once

// Asio issues std::atomic_thread_fence, which GCC's ThreadSanitizer cannot model and warns about
// (-Wtsan, an error under -Werror). The fences only order what the library's own mutexes already order,
// so the warning is silenced for the files that use Asio. This header must come before any standard one.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic ignored "-Wtsan"
#endif
