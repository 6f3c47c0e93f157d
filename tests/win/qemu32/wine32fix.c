/*
 * Preloaded into the 32-bit Wine processes where the kernel runs no 32-bit
 * code and every 32-bit program runs under qemu-i386's user-mode emulation.
 * It mends two things that emulator does differently from a kernel, each of
 * which stops 32-bit Wine from starting or running reliably:
 *
 * 1. mmap with MAP_FIXED_NOREPLACE. A kernel maps exactly at the address or
 *    fails with EEXIST; the emulator takes the address as a hint and maps
 *    elsewhere when the range is in use. Wine reserves its address ranges that
 *    way and, given blocks in the wrong places, walks the upper address space
 *    in 64 KiB steps while each of the emulator's searches for free space
 *    grows slower: minutes per process start. Here the flag is emulated:
 *    a range that overlaps a mapping in /proc/self/maps fails with EEXIST at
 *    once; otherwise the mapping is made with the address as a hint and undone
 *    (EEXIST) if it landed elsewhere.
 *
 * 2. The trap number of a fault. The emulator leaves it at -1 in the signal
 *    context, and Wine's fault handlers decide by it what happened (a page
 *    fault, an illegal instruction, a breakpoint): with -1 they report an
 *    unexpected trap and the process dies. Here the handlers that a program
 *    installs for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGTRAP are wrapped;
 *    when the trap number is -1 it is filled in from the signal and its code
 *    before the program's handler runs. A trap number the kernel already set
 *    is left alone, so on a kernel that runs 32-bit code the wrapper changes
 *    nothing.
 *
 * 3. Thread pointers. A thread's %gs (the C library's thread block) and,
 *    in Wine, its %fs (Windows' thread block) select thread-local GDT
 *    entries on a kernel, which switches them with the thread. The emulator
 *    keeps one GDT for all threads of a process, and a segment register
 *    reloaded from it (Wine does at every signal and every return from
 *    Windows code) takes the base of whichever thread set the entry last:
 *    one thread's errno, allocator arena and Wine state used by another,
 *    random crashes as soon as a program runs a second thread. Here every
 *    thread gets an LDT entry of its own for %gs (LDT entries are kept apart
 *    by the emulator as by a kernel), made at the process's start and at each
 *    thread's; set_thread_area asked through syscall() (Wine's way) fails
 *    with ENOSYS, so Wine takes LDT entries of its own for %fs, above the
 *    first 512 that it leaves to the C library when %gs is in the LDT.
 *    pthread_create still needs the C library's GDT entry, from which it
 *    sets the new thread's: it runs under a lock with signals blocked, with
 *    that entry pointed at the calling thread for the time of the call.
 *
 * Built for i686 only; the x86_64 twin of this library is empty, so 64-bit
 * programs that inherit the same LD_PRELOAD (the Wine server) load nothing.
 */
#if defined(__i386__)

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <asm/ldt.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/ucontext.h>
#include <unistd.h>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

/* ---- system calls ------------------------------------------------------- */

typedef long (*syscall_fn)(long, ...);
static syscall_fn next_syscall;

__attribute__((constructor)) static void find_next(void) {
  next_syscall = (syscall_fn)dlsym(RTLD_NEXT, "syscall");
}

/* The C library's syscall(), for this library's own calls. */
static long sys(long number, long a, long b, long c, long d, long e, long f) {
  if (!next_syscall) find_next();
  if (!next_syscall) {
    errno = ENOSYS;
    return -1;
  }
  return next_syscall(number, a, b, c, d, e, f);
}

__attribute__((visibility("default"))) long syscall(long number, ...) {
  va_list ap;
  va_start(ap, number);
  long a = va_arg(ap, long), b = va_arg(ap, long), c = va_arg(ap, long);
  long d = va_arg(ap, long), e = va_arg(ap, long), f = va_arg(ap, long);
  va_end(ap);
  if (number == SYS_set_thread_area) {
    errno = ENOSYS;
    return -1;
  }
  return sys(number, a, b, c, d, e, f);
}

/* ---- mmap ---------------------------------------------------------------- */

/* The mapping itself, without going through the C library's mmap (which this
 * library replaces): the i386 system call takes the offset in 4 KiB pages. */
static void *raw_mmap(void *addr, size_t len, int prot, int flags, int fd, uint64_t off) {
  if (off & 0xfff) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  long r = sys(SYS_mmap2, (long)addr, (long)len, prot, flags, fd, (long)(off >> 12));
  return r == -1 ? MAP_FAILED : (void *)r;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/* Whether [lo, hi) overlaps any mapping listed in /proc/self/maps; -1 when
 * the list cannot be read. Reads with a fixed buffer: no allocation, since
 * the allocator itself may be what is mapping. */
static int range_in_use(uint64_t lo, uint64_t hi) {
  int fd = (int)sys(SYS_open, (long)"/proc/self/maps", O_RDONLY | O_CLOEXEC, 0, 0, 0, 0);
  if (fd < 0) return -1;
  char buf[4096];
  uint64_t start = 0, end = 0;
  int field = 0;       /* 0: start, 1: end, 2: rest of the line */
  int in_use = 0;
  for (;;) {
    long n = sys(SYS_read, fd, (long)buf, sizeof buf, 0, 0, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      in_use = -1;
      break;
    }
    if (n == 0) break;
    for (long i = 0; i < n && !in_use; ++i) {
      char c = buf[i];
      if (c == '\n') {
        field = 0;
        start = end = 0;
        continue;
      }
      if (field == 0) {
        int d = hex_digit(c);
        if (d >= 0) start = start << 4 | (uint64_t)d;
        else if (c == '-') field = 1;
      } else if (field == 1) {
        int d = hex_digit(c);
        if (d >= 0) {
          end = end << 4 | (uint64_t)d;
        } else {
          field = 2;
          if (start < hi && lo < end) in_use = 1;
        }
      }
    }
    if (in_use) break;
  }
  sys(SYS_close, fd, 0, 0, 0, 0, 0);
  return in_use;
}

static void *map(void *addr, size_t len, int prot, int flags, int fd, uint64_t off) {
  if (!(flags & MAP_FIXED_NOREPLACE) || (flags & MAP_FIXED))
    return raw_mmap(addr, len, prot, flags, fd, off);
  uint64_t lo = (uintptr_t)addr;
  uint64_t hi = lo + len;
  if (hi > 0x100000000ull || hi < lo) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  if (range_in_use(lo, hi) == 1) {
    errno = EEXIST;
    return MAP_FAILED;
  }
  void *p = raw_mmap(addr, len, prot, flags & ~MAP_FIXED_NOREPLACE, fd, off);
  if (p != MAP_FAILED && p != addr) {
    sys(SYS_munmap, (long)p, (long)len, 0, 0, 0, 0);
    errno = EEXIST;
    return MAP_FAILED;
  }
  return p;
}

__attribute__((visibility("default"))) void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
  return map(addr, len, prot, flags, fd, (uint64_t)(uint32_t)off);
}

__attribute__((visibility("default"))) void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off) {
  if (off < 0) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  return map(addr, len, prot, flags, fd, (uint64_t)off);
}

/* ---- fault handlers ------------------------------------------------------- */

/* Trap numbers of the x86 exceptions behind each signal. */
enum {
  TRAP_DIVIDE = 0,
  TRAP_DEBUG = 1,
  TRAP_BREAKPOINT = 3,
  TRAP_OVERFLOW = 4,
  TRAP_INVALID_OPCODE = 6,
  TRAP_PROTECTION = 13,
  TRAP_PAGE_FAULT = 14,
  TRAP_FPU = 16,
  TRAP_ALIGNMENT = 17,
};

typedef void (*info_handler)(int, siginfo_t *, void *);

/* The program's own handlers, by signal number. Written by sigaction,
 * read by the wrapper in signal context. */
static volatile info_handler program_handler[NSIG];

static int wrapped(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP;
}

static int trap_for(int sig, const siginfo_t *si) {
  switch (sig) {
    case SIGSEGV:
      /* A fault on an address: a page fault. Raised by the kernel with no
       * address (SI_KERNEL): a general protection fault. */
      return si->si_code == SEGV_MAPERR || si->si_code == SEGV_ACCERR ? TRAP_PAGE_FAULT : TRAP_PROTECTION;
    case SIGBUS:
      return si->si_code == BUS_ADRALN ? TRAP_ALIGNMENT : si->si_code == SI_KERNEL ? TRAP_PROTECTION : TRAP_PAGE_FAULT;
    case SIGILL:
      return si->si_code == SI_KERNEL ? TRAP_PROTECTION : TRAP_INVALID_OPCODE;
    case SIGFPE:
      return si->si_code == FPE_INTDIV ? TRAP_DIVIDE : si->si_code == FPE_INTOVF ? TRAP_OVERFLOW : TRAP_FPU;
    case SIGTRAP:
      return si->si_code == TRAP_TRACE ? TRAP_DEBUG : TRAP_BREAKPOINT;
    default:
      return TRAP_PROTECTION;
  }
}

static void fault_wrapper(int sig, siginfo_t *si, void *context) {
  ucontext_t *uc = context;
  if (uc && si && uc->uc_mcontext.gregs[REG_TRAPNO] == -1) uc->uc_mcontext.gregs[REG_TRAPNO] = trap_for(sig, si);
  info_handler h = program_handler[sig];
  if (h) h(sig, si, context);
}

typedef int (*sigaction_fn)(int, const struct sigaction *, struct sigaction *);

static int next_sigaction(int sig, const struct sigaction *act, struct sigaction *old) {
  static sigaction_fn next;
  if (!next) next = (sigaction_fn)dlsym(RTLD_NEXT, "sigaction");
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return next(sig, act, old);
}

__attribute__((visibility("default"))) int sigaction(int sig, const struct sigaction *act, struct sigaction *old) {
  if (sig <= 0 || sig >= NSIG || !wrapped(sig)) return next_sigaction(sig, act, old);
  info_handler before = program_handler[sig];
  struct sigaction mine;
  const struct sigaction *give = act;
  if (act && (act->sa_flags & SA_SIGINFO) && act->sa_sigaction) {
    mine = *act;
    mine.sa_sigaction = fault_wrapper;
    give = &mine;
  }
  /* The program's handler is recorded before the wrapper can run with it. */
  if (act) program_handler[sig] = give == &mine ? act->sa_sigaction : NULL;
  int r = next_sigaction(sig, give, old);
  if (r != 0) {
    if (act) program_handler[sig] = before;
    return r;
  }
  /* The program sees its own handler, never the wrapper. */
  if (old && (old->sa_flags & SA_SIGINFO) && old->sa_sigaction == fault_wrapper) old->sa_sigaction = before;
  return 0;
}

/* ---- thread pointers ----------------------------------------------------- */

/* LDT entries 1..511 are this library's, one to a living thread; Wine takes
 * its own from 512 when it finds %gs in the LDT. Entries are handed out round
 * the ring, so an entry freed by a thread on its way out is not given again
 * until every other one has been. */
enum { FIRST_SLOT = 1, SLOTS = 511 };
static unsigned char slot_used[FIRST_SLOT + SLOTS];
static int next_slot = FIRST_SLOT;
static pthread_mutex_t slot_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t create_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_key_t slot_key;
static unsigned short gdt_gs;  /* the C library's selector; 0: left alone */

static uint32_t thread_block(void) {
  uint32_t self;
  __asm__ volatile("movl %%gs:0, %0" : "=r"(self));
  return self;
}

static unsigned short current_gs(void) {
  unsigned short sel;
  __asm__ volatile("movw %%gs, %0" : "=r"(sel));
  return sel;
}

static void load_gs(unsigned short sel) { __asm__ volatile("movw %0, %%gs" : : "r"(sel) : "memory"); }

static void data_segment(struct user_desc *d, int entry, uint32_t base) {
  memset(d, 0, sizeof *d);
  d->entry_number = (unsigned)entry;
  d->base_addr = base;
  d->limit = 0xfffff;
  d->seg_32bit = 1;
  d->limit_in_pages = 1;
  d->useable = 1;
}

static void free_slot(void *value) {
  int slot = (int)(intptr_t)value;
  pthread_mutex_lock(&slot_lock);
  if (slot >= FIRST_SLOT && slot < FIRST_SLOT + SLOTS) slot_used[slot] = 0;
  pthread_mutex_unlock(&slot_lock);
}

/* Points the calling thread's %gs at an LDT entry of its own with the same
 * base. Left on the GDT entry (the emulator's shared one) when no entry is
 * free or the LDT cannot be written. */
static void own_gs(void) {
  if (!gdt_gs) return;
  int slot = -1;
  pthread_mutex_lock(&slot_lock);
  for (int i = 0; i < SLOTS && slot < 0; ++i) {
    int s = next_slot;
    next_slot = next_slot - FIRST_SLOT + 1 < SLOTS ? next_slot + 1 : FIRST_SLOT;
    if (!slot_used[s]) {
      slot_used[s] = 1;
      slot = s;
    }
  }
  pthread_mutex_unlock(&slot_lock);
  if (slot < 0) return;
  struct user_desc d;
  data_segment(&d, slot, thread_block());
  if (sys(SYS_modify_ldt, 0x11, (long)&d, sizeof d, 0, 0, 0) != 0) {
    free_slot((void *)(intptr_t)slot);
    return;
  }
  load_gs((unsigned short)(slot << 3 | 7));
  pthread_setspecific(slot_key, (void *)(intptr_t)slot);
}

__attribute__((constructor)) static void own_gs_at_start(void) {
  unsigned short sel = current_gs();
  /* Only a GDT selector (table bit clear) set by the C library is moved. */
  if (!sel || (sel & 4)) return;
  if (pthread_key_create(&slot_key, free_slot) != 0) return;
  gdt_gs = sel;
  own_gs();
}

struct start {
  void *(*routine)(void *);
  void *arg;
  sigset_t mask;
};

static void *start_thread(void *p) {
  /* Runs with every signal blocked and %gs on the GDT entry the C library
   * set for this thread: moved to the LDT before any signal can come. */
  own_gs();
  struct start s = *(struct start *)p;
  free(p);
  pthread_sigmask(SIG_SETMASK, &s.mask, NULL);
  return s.routine(s.arg);
}

typedef int (*create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

__attribute__((visibility("default"))) int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                                          void *(*routine)(void *), void *arg) {
  static create_fn next;
  if (!next) next = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
  if (!next) return EAGAIN;
  if (!gdt_gs || current_gs() == gdt_gs) return next(thread, attr, routine, arg);
  struct start *s = malloc(sizeof *s);
  if (!s) return EAGAIN;
  s->routine = routine;
  s->arg = arg;
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  s->mask = before;
  pthread_mutex_lock(&create_lock);
  unsigned short own = current_gs();
  struct user_desc d;
  data_segment(&d, gdt_gs >> 3, thread_block());
  int r;
  if (sys(SYS_set_thread_area, (long)&d, 0, 0, 0, 0, 0) == 0) {
    load_gs(gdt_gs);
    r = next(thread, attr, start_thread, s);
    load_gs(own);
  } else {
    r = EAGAIN;
  }
  pthread_mutex_unlock(&create_lock);
  /* Once started, the new thread owns s and frees it. */
  if (r != 0) free(s);
  pthread_sigmask(SIG_SETMASK, &before, NULL);
  return r;
}

#endif
