/* Loaded with LD_PRELOAD into an attack tool (slowhttptest) so that its
 * connections come from another loopback address, BIND_SOURCE, standing in
 * for another host on the network: on Linux a connection to any 127.x.y.z
 * otherwise comes from 127.0.0.1, the address of the engine's owner. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

int connect(int fd, const struct sockaddr* sa, socklen_t len) {
  static int (*real)(int, const struct sockaddr*, socklen_t);
  if (real == NULL) real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
  const char* source = getenv("BIND_SOURCE");
  if (source != NULL && sa != NULL && sa->sa_family == AF_INET) {
    struct sockaddr_in local = {0};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, source, &local.sin_addr) == 1) (void)bind(fd, (struct sockaddr*)&local, sizeof local);
  }
  return real(fd, sa, len);
}
