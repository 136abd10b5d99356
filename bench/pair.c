// Times two commands side by side: ROUNDS pairs, the order inside each pair
// alternating, so that whatever else the machine does weighs on both alike.
//   pair ROUNDS WARMUP -- A... -- B...
// A and B are each one command, or several run one after the other and timed
// as one, separated by ";". Prints the median of A, the median of B (seconds)
// and the median of B/A over the pairs.
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// Runs each command of the group in turn; their output goes nowhere.
static double runGroup(char** group, int count) {
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const double start = now();
  for (int i = 0; i < count;) {
    int end = i;
    while (end < count && strcmp(group[end], ";") != 0) ++end;
    group[end < count ? end : count] = NULL;
    pid_t child;
    int status;
    if (posix_spawnp(&child, group[i], &quiet, NULL, group + i, environ) != 0 ||
        waitpid(child, &status, 0) < 0) {
      fprintf(stderr, "pair: cannot run %s\n", group[i]);
      exit(1);
    }
    if (end < count) group[end] = ";";
    i = end + 1;
  }
  const double elapsed = now() - start;
  posix_spawn_file_actions_destroy(&quiet);
  return elapsed;
}

static int byValue(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* values, int count) {
  qsort(values, (size_t)count, sizeof *values, byValue);
  return count % 2 ? values[count / 2] : (values[count / 2 - 1] + values[count / 2]) / 2;
}

int main(int argc, char** argv) {
  if (argc < 6 || strcmp(argv[3], "--") != 0) {
    fprintf(stderr, "usage: pair ROUNDS WARMUP -- A... -- B...\n");
    return 2;
  }
  const int rounds = atoi(argv[1]), warmup = atoi(argv[2]);
  char** a = argv + 4;
  int aCount = 0;
  while (4 + aCount < argc && strcmp(a[aCount], "--") != 0) ++aCount;
  char** b = a + aCount + 1;
  const int bCount = argc - (4 + aCount + 1);
  if (rounds < 1 || aCount < 1 || bCount < 1) {
    fprintf(stderr, "usage: pair ROUNDS WARMUP -- A... -- B...\n");
    return 2;
  }
  for (int i = 0; i < warmup; ++i) {
    runGroup(a, aCount);
    runGroup(b, bCount);
  }
  double* aTimes = malloc(sizeof(double) * (size_t)rounds);
  double* bTimes = malloc(sizeof(double) * (size_t)rounds);
  double* ratios = malloc(sizeof(double) * (size_t)rounds);
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      aTimes[i] = runGroup(a, aCount);
      bTimes[i] = runGroup(b, bCount);
    } else {
      bTimes[i] = runGroup(b, bCount);
      aTimes[i] = runGroup(a, aCount);
    }
    ratios[i] = bTimes[i] / aTimes[i];
  }
  printf("%.9f %.9f %.4f\n", median(aTimes, rounds), median(bTimes, rounds), median(ratios, rounds));
  return 0;
}
