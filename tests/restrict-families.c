/* restrict-families: runs a program whose socket() fails with EAFNOSUPPORT
 * for every address family but those named, as systemd's
 * RestrictAddressFamilies= has it (a seccomp filter, inherited by every
 * thread and program it starts):
 *
 *   restrict-families AF_INET AF_UNIX -- pxwall --port 1338
 *
 * For the tests that serve where a service's families are cut down
 * (pxwall_test, scripts/install-test.sh). Status 2 for a family it does not
 * know or a filter the kernel refuses, 127 when the program cannot start. */
#include <errno.h>
#include <seccomp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* The families a unit of pxwall may name, by their names there. */
static const struct {
  const char *name;
  int family;
} known[] = {
    {"AF_UNIX", AF_UNIX},   {"AF_LOCAL", AF_LOCAL},     {"AF_INET", AF_INET},
    {"AF_INET6", AF_INET6}, {"AF_NETLINK", AF_NETLINK}, {"AF_PACKET", AF_PACKET},
};

static int family_of(const char *name) {
  for (size_t i = 0; i < sizeof(known) / sizeof(known[0]); i++) {
    if (strcmp(known[i].name, name) == 0) return known[i].family;
  }
  return -1;
}

int main(int argc, char **argv) {
  int allowed[AF_MAX] = {0};
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
    const int family = family_of(argv[i]);
    if (family < 0) {
      fprintf(stderr, "restrict-families: unknown address family '%s'\n", argv[i]);
      return 2;
    }
    allowed[family] = 1;
  }
  if (i + 1 >= argc) {
    fprintf(stderr, "usage: restrict-families FAMILY... -- PROGRAM [ARGUMENT...]\n");
    return 2;
  }
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  int failed = filter == NULL;
  for (int family = 0; !failed && family < AF_MAX; family++) {
    if (allowed[family]) continue;
    failed = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                              SCMP_A0(SCMP_CMP_EQ, (scmp_datum_t)family)) != 0;
  }
  if (!failed) {
    failed = seccomp_rule_add(filter, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                              SCMP_A0(SCMP_CMP_GE, (scmp_datum_t)AF_MAX)) != 0;
  }
  if (failed || seccomp_load(filter) != 0) {
    fprintf(stderr, "restrict-families: the kernel takes no such seccomp filter\n");
    return 2;
  }
  seccomp_release(filter);
  execvp(argv[i + 1], argv + i + 1);
  fprintf(stderr, "restrict-families: %s: %s\n", argv[i + 1], strerror(errno));
  return 127;
}
