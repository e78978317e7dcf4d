/* A preload library for the emulated GPIO chips, placed before umockdev's: a line request to the kernel
 * returns a new descriptor for the requested lines, which an ioctl handler in the test cannot create in
 * the program. The test's handler answers a request with a number instead; this library opens the chip's
 * node once more, binds that second connection to the number, and hands it to the program as the
 * request's descriptor, so the program's later calls on it reach the handler as calls on that request.
 * Closing it tells the handler that the lines are free.
 *
 * It also lets a test refuse a node as the kernel refuses a user without permission: every path in
 * $TELORA_TEST_DENIED (separated by ':') fails to open with EACCES. */
#define _GNU_SOURCE
#include "gpio_shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#define TRACKED 4096

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static char* chipPaths[TRACKED]; /* the chip node each open chip descriptor came from */
static char bound[TRACKED];      /* descriptors that stand for a line request */

typedef int (*open_function)(const char*, int, ...);
typedef int (*ioctl_function)(int, unsigned long, ...);
typedef int (*close_function)(int);

/* The next definition of a function, after this library's: dlsym gives an object pointer, which ISO C
 * converts to a function pointer only through its bytes. */
typedef void (*any_function)(void);
static any_function next(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  any_function function;
  memcpy(&function, &symbol, sizeof function);
  return function;
}

static int denied(const char* path) {
  const char* list = getenv("TELORA_TEST_DENIED");
  if (list == NULL || path == NULL) return 0;
  const size_t length = strlen(path);
  for (const char* entry = list; *entry != '\0';) {
    const char* end = strchr(entry, ':');
    const size_t size = end != NULL ? (size_t)(end - entry) : strlen(entry);
    if (size == length && strncmp(entry, path, size) == 0) return 1;
    if (end == NULL) break;
    entry = end + 1;
  }
  return 0;
}

static int isChip(const char* path) { return path != NULL && strncmp(path, "/dev/gpiochip", 13) == 0; }

static int opened(const char* path, int descriptor) {
  if (descriptor >= 0 && descriptor < TRACKED && isChip(path)) {
    pthread_mutex_lock(&lock);
    free(chipPaths[descriptor]);
    chipPaths[descriptor] = strdup(path);
    bound[descriptor] = 0;
    pthread_mutex_unlock(&lock);
  }
  return descriptor;
}

static int openWith(const char* name, const char* path, int flags, mode_t mode) {
  if (denied(path)) {
    errno = EACCES;
    return -1;
  }
  open_function nextOpen = (open_function)next(name);
  return opened(path, nextOpen(path, flags, mode));
}

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  return openWith("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  return openWith("open64", path, flags, mode);
}

int ioctl(int descriptor, unsigned long request, ...) {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  ioctl_function nextIoctl = (ioctl_function)next("ioctl");
  const int result = nextIoctl(descriptor, request, argument);
  if (result != 0 || request != GPIO_V2_GET_LINE_IOCTL || descriptor < 0 || descriptor >= TRACKED) return result;

  pthread_mutex_lock(&lock);
  char* path = chipPaths[descriptor] != NULL ? strdup(chipPaths[descriptor]) : NULL;
  pthread_mutex_unlock(&lock);
  if (path == NULL) return result;
  struct gpio_v2_line_request* lineRequest = argument;
  int number = lineRequest->fd;
  open_function nextOpen = (open_function)next("open");
  const int lines = nextOpen(path, O_RDWR | O_CLOEXEC);
  free(path);
  if (lines < 0 || lines >= TRACKED || nextIoctl(lines, EMULATED_GPIO_BIND, &number) != 0) {
    const int cause = errno;
    if (lines >= 0) ((close_function)next("close"))(lines);
    errno = cause != 0 ? cause : EIO;
    return -1;
  }
  pthread_mutex_lock(&lock);
  bound[lines] = 1;
  pthread_mutex_unlock(&lock);
  lineRequest->fd = lines;
  return result;
}

int close(int descriptor) {
  int wasBound = 0;
  if (descriptor >= 0 && descriptor < TRACKED) {
    pthread_mutex_lock(&lock);
    wasBound = bound[descriptor];
    bound[descriptor] = 0;
    free(chipPaths[descriptor]);
    chipPaths[descriptor] = NULL;
    pthread_mutex_unlock(&lock);
  }
  if (wasBound) {
    ((ioctl_function)next("ioctl"))(descriptor, EMULATED_GPIO_RELEASE, NULL);
  }
  return ((close_function)next("close"))(descriptor);
}
