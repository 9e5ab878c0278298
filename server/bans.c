/* The ban list: an array looked through whole, since bans are few and each
 * look is a handful of byte comparisons. */
#include "bans.h"

#include <arpa/inet.h>
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The bytes an IPv4 address is counted in, an IPv4-mapped IPv6 address
 * (peers.h), start with these 12. */
static const uint8_t bans_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
/* The length of bans_mapped in bits. Added to an IPv4 prefix length, it gives the length over all
   128 bits, so a /24 is held as 120 and a single address as 128. */
#define BANS_MAPPED_BITS 96

/* Guards the array and both counters below. The lock is not recursive, so a function holding it
   must not call bans_add, bans_remove, bans_match, bans_list or bans_changes. */
static pthread_mutex_t bans_lock = PTHREAD_MUTEX_INITIALIZER;
/* Places 0 to bans_count - 1 are in use, in no lasting order. A ban whose time has passed still
   takes up its place until it is removed or replaced. */
static ban bans[BANS_MAX];
static size_t bans_count;
static unsigned bans_changed;

static int bans_is_ipv4(const net_address *address) {
  return memcmp(address->bytes, bans_mapped, sizeof(bans_mapped)) == 0;
}

/* Whether the first `bits` bits of `a` and `b` are the same. */
static int bans_same_start(const net_address *a, const net_address *b, unsigned bits) {
  const unsigned whole = bits / 8, rest = bits % 8;
  if (memcmp(a->bytes, b->bytes, whole) != 0) return 0;
  /* Also keeps bytes[16], past the end, from being read when all 128 bits are compared. */
  if (rest == 0) return 1;
  /* Keeps the top `rest` bits: for 52 bits, whole is 6, rest is 4 and the mask is 0xf0. */
  const uint8_t mask = (uint8_t)(0xff << (8 - rest));
  return ((a->bytes[whole] ^ b->bytes[whole]) & mask) == 0;
}

int bans_parse(const char *text, ban *out) {
  char address[INET6_ADDRSTRLEN];
  const char *slash = strchr(text, '/');
  const size_t length = slash != NULL ? (size_t)(slash - text) : strlen(text);
  if (length == 0 || length >= sizeof(address)) return 0;
  memcpy(address, text, length);
  address[length] = '\0';
  long bits = -1;
  if (slash != NULL) {
    char *end;
    /* strtol would take a sign or leading blanks, so the first character must be a digit. Three
       characters at most keep the number far from overflow. */
    if (slash[1] < '0' || slash[1] > '9' || strlen(slash + 1) > 3) return 0;
    bits = strtol(slash + 1, &end, 10);
    if (*end != '\0') return 0;
  }
  memset(out, 0, sizeof(*out));
  struct in_addr v4;
  if (inet_pton(AF_INET, address, &v4) == 1) {
    /* A missing length is -1 here, which passes the range checks and is replaced by the full
       length below. */
    if (bits > 32) return 0;
    memcpy(out->prefix.bytes, bans_mapped, sizeof(bans_mapped));
    memcpy(&out->prefix.bytes[12], &v4, 4);
    out->bits = BANS_MAPPED_BITS + (unsigned)(bits < 0 ? 32 : bits);
  } else if (inet_pton(AF_INET6, address, out->prefix.bytes) == 1) {
    if (bits > 128) return 0;
    if (bans_is_ipv4(&out->prefix) && (bits < 0 || bits >= BANS_MAPPED_BITS)) {
      /* An IPv4 address written as IPv6 is that IPv4 address. */
      out->bits = bits < 0 ? 128 : (unsigned)bits;
    } else {
      out->bits = bits < 0 || bits > NET_IPV6_PREFIX_BITS ? NET_IPV6_PREFIX_BITS : (unsigned)bits;
    }
  } else {
    return 0;
  }
  for (unsigned bit = out->bits; bit < 128; bit++) {
    out->prefix.bytes[bit / 8] &= (uint8_t) ~(0x80 >> (bit % 8));
  }
  return 1;
}

void bans_format(const ban *b, char text[BANS_TEXT_MAX]) {
  char address[INET6_ADDRSTRLEN];
  if (b->bits >= BANS_MAPPED_BITS && bans_is_ipv4(&b->prefix)) {
    inet_ntop(AF_INET, &b->prefix.bytes[12], address, sizeof(address));
    if (b->bits == 128) {
      snprintf(text, BANS_TEXT_MAX, "%s", address);
    } else {
      snprintf(text, BANS_TEXT_MAX, "%s/%u", address, b->bits - BANS_MAPPED_BITS);
    }
    return;
  }
  inet_ntop(AF_INET6, b->prefix.bytes, address, sizeof(address));
  snprintf(text, BANS_TEXT_MAX, "%s/%u", address, b->bits);
}

/* The end is exclusive: a ban until 1000 holds at 999 and no longer at 1000. */
static int bans_in_force(const ban *b, int64_t now) {
  return b->until == 0 || b->until > now;
}

/* The place of the ban of exactly `b`'s prefix, or bans_count. Under the lock. */
static size_t bans_find(const ban *b) {
  size_t i = 0;
  while (i < bans_count &&
         (bans[i].bits != b->bits || !bans_same_start(&bans[i].prefix, &b->prefix, b->bits))) {
    i++;
  }
  return i;
}

int bans_add(const ban *b) {
  pthread_mutex_lock(&bans_lock);
  const size_t i = bans_find(b);
  /* A full list still takes a ban of a prefix it already holds, since that overwrites a place
     instead of using a new one. */
  const int room = i < bans_count || bans_count < BANS_MAX;
  if (room) {
    bans[i] = *b;
    if (i == bans_count) bans_count++;
    bans_changed++;
  }
  pthread_mutex_unlock(&bans_lock);
  return room;
}

int bans_remove(const ban *b) {
  pthread_mutex_lock(&bans_lock);
  const size_t i = bans_find(b);
  const int found = i < bans_count;
  if (found) {
    /* The last ban fills the gap, so places shift and an index is good only while the lock is
       held. */
    bans[i] = bans[--bans_count];
    bans_changed++;
  }
  pthread_mutex_unlock(&bans_lock);
  return found;
}

int bans_covers(const ban *b, const net_address *address) {
  return bans_same_start(address, &b->prefix, b->bits);
}

int bans_match(const net_address *address, int64_t now) {
  int banned = 0;
  pthread_mutex_lock(&bans_lock);
  for (size_t i = 0; i < bans_count && !banned; i++) {
    banned = bans_in_force(&bans[i], now) && bans_covers(&bans[i], address);
  }
  pthread_mutex_unlock(&bans_lock);
  return banned;
}

size_t bans_list(ban *into, size_t most, int64_t now) {
  size_t in_force = 0;
  pthread_mutex_lock(&bans_lock);
  for (size_t i = 0; i < bans_count; i++) {
    if (!bans_in_force(&bans[i], now)) continue;
    /* Counting goes on past `most`, so a caller may pass 0 and a null `into` to learn the number
       alone. */
    if (in_force < most) into[in_force] = bans[i];
    in_force++;
  }
  pthread_mutex_unlock(&bans_lock);
  return in_force;
}

unsigned bans_changes(void) {
  pthread_mutex_lock(&bans_lock);
  const unsigned changes = bans_changed;
  pthread_mutex_unlock(&bans_lock);
  return changes;
}

/* A line of bans_to_text at most: the prefix, a blank, a time, a line feed. */
#define BANS_LINE_MAX (BANS_TEXT_MAX + 24)

char *bans_to_text(int64_t now) {
  ban *held = malloc(sizeof(ban) * BANS_MAX);
  char *text = malloc(BANS_LINE_MAX * BANS_MAX + 1);
  if (held == NULL || text == NULL) {
    free(held);
    free(text);
    return NULL;
  }
  const size_t count = bans_list(held, BANS_MAX, now);
  /* Tracks where the next line starts. Each line writes its NUL over the last one's, and the one
     byte beyond BANS_LINE_MAX * BANS_MAX leaves room at the end. */
  size_t length = 0;
  text[0] = '\0';
  for (size_t i = 0; i < count; i++) {
    char prefix[BANS_TEXT_MAX];
    bans_format(&held[i], prefix);
    length +=
        (size_t)snprintf(text + length, BANS_LINE_MAX, "%s %" PRId64 "\n", prefix, held[i].until);
  }
  free(held);
  return text;
}

unsigned bans_from_text(const char *text, int64_t now) {
  unsigned unread = 0;
  while (*text != '\0') {
    const char *end = strchr(text, '\n');
    const size_t length = end != NULL ? (size_t)(end - text) : strlen(text);
    char line[BANS_LINE_MAX], prefix[BANS_LINE_MAX];
    int64_t until;
    char extra;
    ban b;
    if (length >= sizeof(line)) {
      unread++;
    } else {
      memcpy(line, text, length);
      line[length] = '\0';
      /* The trailing %c matches only if something other than white space follows the time, so
         exactly 2 conversions mean a line of two fields. `prefix` is as large as `line`, so %s
         cannot overrun it. */
      if (sscanf(line, "%s %" SCNd64 " %c", prefix, &until, &extra) != 2 ||
          !bans_parse(prefix, &b) || until < 0) {
        unread++;
      } else if (until == 0 || until > now) {
        b.until = until;
        if (!bans_add(&b)) unread++;
      }
    }
    /* Steps over the line feed only where there is one, so a last line without it ends on the NUL. */
    text += length + (end != NULL);
  }
  return unread;
}
