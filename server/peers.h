/* Connections per peer address, counted for the connection layer's bound on
 * how many one address may hold.
 *
 * One table serves the whole process, behind a lock of its own, so that every
 * event loop may admit and release connections through it.
 */
#ifndef PXWALL_PEERS_H
#define PXWALL_PEERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Counts one more connection from `address` (IPv4, network byte order) and
 * returns 1; returns 0 and counts nothing when the address holds `most`
 * connections already, or when no memory is left to count it ("client malloc
 * failed" on stderr). Any thread. */
int net_peers_admit(uint32_t address, unsigned most);

/* Counts one connection from `address` less. Any thread.
 * REQUIRES: a connection from `address` was admitted and not yet released. */
void net_peers_release(uint32_t address);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PXWALL_PEERS_H */
