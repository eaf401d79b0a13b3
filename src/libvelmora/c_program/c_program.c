/* A C program over the interface, run against the test cluster:
 *
 *   libvelmora_c_program <registry HOST:PORT> <volume>
 *
 * Exits 0 when every step behaved, 1 after the first that did not (named
 * on standard error). */
#define _POSIX_C_SOURCE 200809L

#include "libvelmora/libvelmora.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

/* Serves as a flag for main. A failure inside lists_exactly counts twice, since the EXPECT around
   that call fails as well. */
static int failures = 0;

/* On failure this returns 1 from the enclosing function, so it fits only functions that return
   int, with 0 for success. The steps after it, clean-up included, are skipped. */
#define EXPECT(condition)                                                                 \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      fprintf(stderr, "%s:%d: failed: %s (errno %d: %s)\n", __FILE__, __LINE__, #condition, \
              errno, strerror(errno));                                                    \
      ++failures;                                                                         \
      return 1;                                                                           \
    }                                                                                     \
  } while (0)

/* Static storage keeps the paths valid after path_of returns. */
static char paths[8][512];

/* For volume "v" and rest "/cdir" the result is "/v/cdir". Using a slot again overwrites the path
   handed out before, so paths needed together take different slots, 0 to 7. */
static const char* path_of(int slot, const char* volume, const char* rest) {
  snprintf(paths[slot], sizeof paths[slot], "/%s%s", volume, rest);
  return paths[slot];
}

/* Whether the directory lists exactly the names given (in any order). */
static int lists_exactly(const char* directory, const char* const* names, int count) {
  int seen = 0;
  /* One mark per expected name, which limits `count` to 8. */
  int found[8] = {0};
  velmora_dh* dh = velmora_opendir(directory);
  EXPECT(dh != NULL);
  for (;;) {
    struct dirent* entry;
    int i;
    /* NULL means either the end or a failure; only an errno cleared before the call tells them
       apart. */
    errno = 0;
    entry = velmora_readdir(dh);
    if (entry == NULL) {
      /* The end: errno as it was. */
      EXPECT(errno == 0);
      break;
    }
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    for (i = 0; i < count; ++i) {
      if (strcmp(entry->d_name, names[i]) == 0) {
        /* A name listed twice fails here. */
        EXPECT(!found[i]);
        found[i] = 1;
        ++seen;
        break;
      }
    }
    /* The loop reaches `count` only when no name matched, that is, for an unexpected entry. */
    EXPECT(i < count);
  }
  EXPECT(velmora_closedir(dh) == 0);
  /* Catches names that are missing: unknown and repeated ones have failed already. */
  EXPECT(seen == count);
  return 0;
}

/* Whether the NUL-separated list holds `name`. */
static int lists_name(const char* list, size_t size, const char* name) {
  size_t at = 0;
  /* Each step skips a name and its NUL: in "a\0bc\0", size 5, `at` goes 0, 2, 5. The last name
     must end in a NUL within `size`. A match returns 1, unlike lists_exactly, where 0 is success. */
  while (at < size) {
    if (strcmp(list + at, name) == 0) return 1;
    at += strlen(list + at) + 1;
  }
  return 0;
}

static int session(const char* registry, const char* volume, int round) {
  /* With its terminating NUL this is 44 bytes, and the NUL is written to the file too. */
  static const char data[] = "the quick brown fox jumps over the lazy dog";
  char buffer[128];
  char value[32];
  struct stat st;
  velmora_fh* fh;
  ssize_t n;
  const char* dir = path_of(0, volume, "/cdir");
  const char* file = path_of(1, volume, "/cdir/first");
  const char* renamed = path_of(2, volume, "/cdir/second");
  const char* names_before[] = {"first", "empty"};
  const char* names_after[] = {"second", "empty"};
  const char* empty = path_of(3, volume, "/cdir/empty");

  EXPECT(velmora_create_adapter(registry) == 0);
  /* Once running, another create is refused. */
  EXPECT(velmora_create_adapter(registry) == -1 && errno == EISCONN);

  EXPECT(velmora_mkdir(dir, 0755) == 0);
  fh = velmora_create(file, 0644);
  EXPECT(fh != NULL);
  EXPECT(velmora_write(fh, data, 0, sizeof data, false) == (ssize_t)sizeof data);
  EXPECT(velmora_flush(fh) == 0);
  memset(buffer, 0, sizeof buffer);
  EXPECT(velmora_close(fh) == 0);
  fh = velmora_open(file, O_RDONLY, 0);
  EXPECT(fh != NULL);
  /* Asks for 128 bytes from offset 4 but gets 44 - 4 = 40, because the file ends there. */
  n = velmora_read(fh, buffer, 4, sizeof buffer);
  EXPECT(n == (ssize_t)sizeof data - 4);
  EXPECT(memcmp(buffer, data + 4, sizeof data - 4) == 0);
  EXPECT(velmora_fstat(fh, &st) == 0 && st.st_size == (off_t)sizeof data);
  EXPECT(velmora_close(fh) == 0);

  fh = velmora_create(empty, 0600);
  EXPECT(fh != NULL);
  EXPECT(velmora_close(fh) == 0);
  EXPECT(lists_exactly(dir, names_before, 2) == 0);

  EXPECT(velmora_setxattr(file, "user.colour", "blue", 4, 0) == 0);
  /* Without a buffer the call returns the size of the value, the 4 bytes of "blue". */
  EXPECT(velmora_getxattr(file, "user.colour", NULL, 0) == 4);
  memset(value, 0, sizeof value);
  EXPECT(velmora_getxattr(file, "user.colour", value, sizeof value) == 4 && memcmp(value, "blue", 4) == 0);
  n = velmora_listxattr(file, buffer, sizeof buffer);
  EXPECT(n > 0 && lists_name(buffer, (size_t)n, "user.colour"));
  EXPECT(velmora_removexattr(file, "user.colour") == 0);
  EXPECT(velmora_getxattr(file, "user.colour", value, sizeof value) == -1);

  EXPECT(velmora_rename(file, renamed) == 0);
  EXPECT(velmora_getattr(file, &st) == -1 && errno == ENOENT);
  EXPECT(velmora_getattr(renamed, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == (off_t)sizeof data);
  EXPECT(lists_exactly(dir, names_after, 2) == 0);

  /* Everything made in this round is removed, or the mkdir and the listings of the next round
     would meet leftovers. */
  EXPECT(velmora_unlink(renamed) == 0);
  EXPECT(velmora_unlink(empty) == 0);
  EXPECT(velmora_rmdir(dir) == 0);
  EXPECT(velmora_destroy_adapter() == 0);
  /* Without an adapter the calls are refused. */
  EXPECT(velmora_getattr(dir, &st) == -1 && errno == ENOTCONN);
  fprintf(stderr, "round %d passed\n", round);
  return 0;
}

int main(int argc, char** argv) {
  int round;
  if (argc != 3) {
    fprintf(stderr, "usage: %s <registry HOST:PORT> <volume>\n", argv[0]);
    return 2;
  }
  /* Destroy, then create again: the second round starts from nothing. */
  for (round = 1; round <= 2; ++round) {
    /* A failed round may leave its adapter running and its files in place, so no second round is
       tried. */
    if (session(argv[1], argv[2], round) != 0) break;
  }
  return failures == 0 ? 0 : 1;
}
