/*
 * What 32-bit Wine needs of a process, checked in a 32-bit program run under
 * qemu-i386 with the preload library (and natively where the kernel runs
 * 32-bit code): MAP_FIXED_NOREPLACE over a used range fails with EEXIST and
 * over a free range maps exactly there; a page fault and an illegal
 * instruction reach the program's handler with their trap numbers (14, 6);
 * the program reads back its own handler, not a wrapper; a thread that
 * reloads %gs (as Wine does at every signal) still reads its own
 * thread-local data after another thread was started.
 * Prints one line per check and exits 1 when any failed.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/ucontext.h>
#include <unistd.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

static int failures;

static void check(int ok, const char *what) {
  printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++failures;
}

static sigjmp_buf back;
static volatile int seen_trap = -2;

static void handler(int sig, siginfo_t *si, void *context) {
  (void)sig;
  (void)si;
  seen_trap = ((ucontext_t *)context)->uc_mcontext.gregs[REG_TRAPNO];
  siglongjmp(back, 1);
}

static int trap_of(int sig, void (*fault)(void)) {
  struct sigaction sa, old;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = handler;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  if (sigaction(sig, &sa, NULL) != 0) return -3;
  seen_trap = -2;
  if (sigsetjmp(back, 1) == 0) fault();
  if (sigaction(sig, NULL, &old) != 0 || old.sa_sigaction != handler) return -4;
  signal(sig, SIG_DFL);
  return seen_trap;
}

static char *guard;

static void page_fault(void) { *(volatile char *)guard = 1; }

static void illegal_instruction(void) { __asm__ volatile("ud2"); }

static __thread int whose = 0;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int started, done;

static void reload_gs(void) {
  unsigned short sel;
  __asm__ volatile("movw %%gs, %0\n\tmovw %0, %%gs" : "=r"(sel) : : "memory");
}

static void *second_thread(void *arg) {
  (void)arg;
  whose = 2;
  pthread_mutex_lock(&lock);
  started = 1;
  pthread_cond_broadcast(&changed);
  while (!done) pthread_cond_wait(&changed, &lock);
  pthread_mutex_unlock(&lock);
  reload_gs();
  return (void *)(long)whose;
}

/* Each of two threads reloads %gs while the other lives and reads its own
 * thread-local value. */
static void thread_data_kept_apart(void) {
  whose = 1;
  pthread_t t;
  if (pthread_create(&t, NULL, second_thread, NULL) != 0) {
    check(0, "a second thread starts");
    return;
  }
  pthread_mutex_lock(&lock);
  while (!started) pthread_cond_wait(&changed, &lock);
  pthread_mutex_unlock(&lock);
  reload_gs();
  int mine = whose;
  pthread_mutex_lock(&lock);
  done = 1;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&lock);
  void *theirs = NULL;
  pthread_join(t, &theirs);
  printf("thread-local values after reloading %%gs: %d and %ld\n", mine, (long)theirs);
  check(mine == 1 && (long)theirs == 2, "each thread reads its own thread-local data after reloading %gs");
}

int main(void) {
  long page = sysconf(_SC_PAGESIZE);
  size_t len = (size_t)page * 16;

  char *used = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (used == MAP_FAILED) {
    perror("mmap");
    return 1;
  }
  used[0] = 42;
  errno = 0;
  void *over = mmap(used + page, (size_t)page * 2, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  check(over == MAP_FAILED && errno == EEXIST, "MAP_FIXED_NOREPLACE over a used range fails with EEXIST");
  check(used[0] == 42, "the used range keeps its contents");

  munmap(used, len);
  void *free_range = mmap(used, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  check(free_range == used, "MAP_FIXED_NOREPLACE over a free range maps exactly there");

  guard = mmap(NULL, (size_t)page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  int t = trap_of(SIGSEGV, page_fault);
  printf("page fault: trap %d\n", t);
  check(t == 14, "a page fault reaches the handler with trap number 14");

  t = trap_of(SIGILL, illegal_instruction);
  printf("illegal instruction: trap %d\n", t);
  check(t == 6, "an illegal instruction reaches the handler with trap number 6");

  thread_data_kept_apart();

  return failures ? 1 : 0;
}
