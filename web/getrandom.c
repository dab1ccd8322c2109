/* getrandom() for expat's hash salt: emscripten's libc declares it but
 * does not define it, while getentropy() works in the browser and in node. */
#include <errno.h>
#include <sys/random.h>
#include <unistd.h>

ssize_t getrandom(void *buffer, size_t length, unsigned flags) {
    (void)flags;
    /* getentropy() gives at most 256 bytes a call. */
    if (length > 256) length = 256;
    if (getentropy(buffer, length) != 0) return -1;
    return (ssize_t)length;
}
