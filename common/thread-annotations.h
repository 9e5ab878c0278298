// Lock annotations for clang's -Wthread-safety: which lock guards a field
// (or what a pointer field points to) and which functions must hold it.
// Other compilers see nothing.
#ifndef PXWALL_COMMON_THREAD_ANNOTATIONS_H
#define PXWALL_COMMON_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define PXWALL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PXWALL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) PXWALL_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY PXWALL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(lock) PXWALL_THREAD_ANNOTATION(guarded_by(lock))
#define PT_GUARDED_BY(lock) PXWALL_THREAD_ANNOTATION(pt_guarded_by(lock))
#define REQUIRES(...) PXWALL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PXWALL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) PXWALL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PXWALL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

#endif  // PXWALL_COMMON_THREAD_ANNOTATIONS_H
