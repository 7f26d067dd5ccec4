// The crash handler. The signal handler only copies the context and wakes the handler thread through a
// pipe; the thread formats the dump with raw writes into buffers made at install, so a crash with a broken
// heap still gets its dump. A fault on the handler thread, or inside the signal handler, takes the
// default action.
#include "platform/crashkit/crashKit.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

namespace crashkit
{
namespace
{
// Turns a fatal signal or a writeDump call into a dump file written by one separate thread.
// install fills the process-wide kit record, starts handlerThread and then registers onSignal.
// Both onSignal and writeDump claim kit.busy, fill the request fields, send 'c' through wakeFd and
// block on doneFd. The thread answers through HandlerAccess::run, which asks the filter, calls
// writeDumpFile and leaves the callback's verdict in kit.result. A signal then takes its default
// action, while writeDump releases busy for the next request.
constexpr size_t NUM_SIGNALS = sizeof(ExceptionHandler::SIGNALS) / sizeof(ExceptionHandler::SIGNALS[0]);
constexpr size_t ALT_STACK_BYTES = 64 * 1024;
constexpr size_t MAPS_BYTES = 1024 * 1024; // /proc/self/maps copy; a longer one is cut
constexpr size_t MAX_EXEC_RANGES = 4096;
constexpr size_t STACK_SCAN_BYTES = 64 * 1024;
constexpr size_t PAGE_BYTES = 4096;
constexpr int MAX_FRAMES = 64;
constexpr size_t OUT_BYTES = 8192;

struct Range
{
  uintptr_t begin, end;
};

// One handler per process: the signal handler reaches it through this record.
struct Kit
{
  std::atomic<ExceptionHandler *> owner{nullptr};
  // Goes from 0 to 1 by compare-exchange before the request fields are touched; writeDump sets it
  // back to 0, the signal path keeps it.
  std::atomic<int> busy{0};
  // Index 0 is the read end, 1 the write end. 'c' asks for a dump and 'q' ends the thread; doneFd
  // carries a 'd' back.
  int wakeFd[2] = {-1, -1};
  int doneFd[2] = {-1, -1};
  pthread_t thread{};
  std::atomic<pid_t> threadTid{0};
  stack_t altStack{};
  stack_t prevAltStack{};
  struct sigaction prev[NUM_SIGNALS];

  // The request, written by the crashing or requesting thread before the wake byte.
  int sig = 0;
  int code = 0;
  uintptr_t address = 0;
  pid_t crashTid = 0;
  bool requested = false;
  mcontext_t regs{};
  bool result = false;

  char folder[4096] = {};
  size_t folderLen = 0;
  // These buffers are made by the first install and kept by uninstall, so a later install reuses
  // them.
  char *maps = nullptr;
  Range *ranges = nullptr;
  unsigned char *stackCopy = nullptr;
  char out[OUT_BYTES];
  size_t outLen = 0;
  int outFd = -1;
} kit;

pid_t currentTid() { return pid_t(syscall(SYS_gettid)); }

void restoreDefault(int sig)
{
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

// write may take fewer bytes than asked, so the loop carries on from where it stopped; EINTR is
// retried and a result of 0 counts as failure.
bool writeAll(int fd, const char *p, size_t n)
{
  while (n > 0)
  {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR)
      continue;
    if (w <= 0)
      return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool readByte(int fd, char *c)
{
  for (;;)
  {
    ssize_t r = read(fd, c, 1);
    if (r == 1)
      return true;
    if (r < 0 && errno == EINTR)
      continue;
    return false;
  }
}

// Buffered output of the dump, without allocation.
bool outOk = true;
// A failed write is remembered in outOk, yet the buffer is emptied all the same, so put finds room
// again.
void flushOut()
{
  if (kit.outLen && !writeAll(kit.outFd, kit.out, kit.outLen))
    outOk = false;
  kit.outLen = 0;
}
// The buffer is flushed the moment it is full, so room stays above zero. From an empty buffer,
// 10000 bytes cause one flush of 8192 and leave 1808 waiting.
void put(const char *s, size_t n)
{
  while (n > 0)
  {
    size_t room = OUT_BYTES - kit.outLen;
    size_t k = n < room ? n : room;
    memcpy(kit.out + kit.outLen, s, k);
    kit.outLen += k;
    s += k;
    n -= k;
    if (kit.outLen == OUT_BYTES)
      flushOut();
  }
}
void put(const char *s) { put(s, strlen(s)); }
void putDec(long long v)
{
  char b[24];
  int n = 0;
  // Negating in unsigned arithmetic keeps the smallest long long defined. For -45 the buffer ends
  // as "54-", and the reversal gives "-45".
  unsigned long long u = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
  do
    b[n++] = char('0' + u % 10);
  while (u /= 10);
  if (v < 0)
    b[n++] = '-';
  char r[24];
  for (int i = 0; i < n; i++)
    r[i] = b[n - 1 - i];
  put(r, size_t(n));
}
void putHex(uintptr_t v)
{
  char b[2 + 16];
  b[0] = '0';
  b[1] = 'x';
  for (int i = 0; i < 16; i++)
    b[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 15];
  put(b, sizeof(b));
}

// Reads N bytes at ADDR of this process without faulting on unmapped memory.
bool readOwnMemory(uintptr_t addr, void *to, size_t n)
{
  iovec local{to, n};
  iovec remote{reinterpret_cast<void *>(addr), n};
  // The kernel does the copy, so an unmapped address gives an error instead of a signal; a partial
  // copy counts as failure too.
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == ssize_t(n);
}

size_t readMaps()
{
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 0;
  size_t n = 0;
  // One read may return just a part of the maps, hence the loop to end of file. One byte is kept
  // back for the closing zero.
  while (n < MAPS_BYTES - 1)
  {
    ssize_t r = read(fd, kit.maps + n, MAPS_BYTES - 1 - n);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      break;
    n += size_t(r);
  }
  close(fd);
  kit.maps[n] = 0;
  return n;
}

// Moves p past lower-case hex digits and stops at the first other character, which the caller
// tests; without a digit it returns 0 and p stays.
uintptr_t parseHex(const char *&p, const char *end)
{
  uintptr_t v = 0;
  for (; p < end; p++)
  {
    char c = *p;
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0)
      break;
    v = v * 16 + uintptr_t(d);
  }
  return v;
}

// Executable ranges of the maps text: "begin-end perms ...".
size_t parseExecRanges(size_t maps_len)
{
  size_t count = 0;
  const char *p = kit.maps, *end = kit.maps + maps_len;
  while (p < end && count < MAX_EXEC_RANGES)
  {
    const char *eol = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
    if (!eol)
      eol = end;
    const char *q = p;
    uintptr_t b = parseHex(q, eol);
    if (q < eol && *q == '-')
    {
      q++;
      uintptr_t e = parseHex(q, eol);
      // q stands on the space before the permissions, so in " r-xp" q[3] is the execute flag.
      if (q + 4 < eol && q[0] == ' ' && q[3] == 'x')
        kit.ranges[count++] = Range{b, e};
    }
    p = eol + 1;
  }
  return count;
}

bool inRanges(uintptr_t v, size_t n)
{
  for (size_t i = 0; i < n; i++)
    if (v >= kit.ranges[i].begin && v < kit.ranges[i].end)
      return true;
  return false;
}

#if defined(__x86_64__)
struct RegName
{
  const char *name;
  int index;
};
const RegName REGS[] = {{"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX},
  {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8}, {"r9", REG_R9}, {"r10", REG_R10},
  {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14}, {"r15", REG_R15}, {"eflags", REG_EFL}};
uintptr_t pcOf(const mcontext_t &m) { return uintptr_t(m.gregs[REG_RIP]); }
uintptr_t spOf(const mcontext_t &m) { return uintptr_t(m.gregs[REG_RSP]); }
#elif defined(__aarch64__)
uintptr_t pcOf(const mcontext_t &m) { return uintptr_t(m.pc); }
uintptr_t spOf(const mcontext_t &m) { return uintptr_t(m.sp); }
#endif

// Return addresses: the program counter, then the words of the stack that point into executable mappings.
void putFrames(size_t ranges)
{
  put("frames\n");
  uintptr_t pc = pcOf(kit.regs);
  putHex(pc);
  put("\n");
  int frames = 1;
  uintptr_t sp = spOf(kit.regs) & ~uintptr_t(7);
  uintptr_t page = sp & ~uintptr_t(PAGE_BYTES - 1);
  size_t copied = 0;
  // A stack overflow leaves the stack pointer in the guard page: skip a few unreadable pages first.
  int skips = 0;
  // Copies at most 16 pages upwards from the stack pointer's page. Once a page was copied, the
  // next unreadable one ends the copy, as at the top of the stack.
  while (copied + PAGE_BYTES <= STACK_SCAN_BYTES)
  {
    if (!readOwnMemory(page, kit.stackCopy + copied, PAGE_BYTES))
    {
      if (copied > 0 || ++skips > 4)
        break;
      page += PAGE_BYTES;
      sp = page;
      continue;
    }
    copied += PAGE_BYTES;
    page += PAGE_BYTES;
  }
  // The address that stackCopy[0] came from. With sp 0x7010 and no skip, base is 0x7000 and the
  // scan starts at offset 0x10; after one skip sp and base are both 0x8000 and the offset is 0.
  uintptr_t base = (spOf(kit.regs) & ~uintptr_t(PAGE_BYTES - 1)) + uintptr_t(skips) * PAGE_BYTES;
  for (size_t off = size_t(sp - base); off + 8 <= copied && frames < MAX_FRAMES; off += 8)
  {
    uintptr_t w;
    memcpy(&w, kit.stackCopy + off, sizeof(w));
    // A word qualifies just by pointing into executable memory, so stale return addresses can be
    // listed too.
    if (w != pc && inRanges(w, ranges))
    {
      putHex(w);
      put("\n");
      frames++;
    }
  }
}

bool writeDumpFile(const char *path)
{
  // O_EXCL refuses to overwrite an existing file, and mode 0600 limits access to the user.
  kit.outFd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (kit.outFd < 0)
    return false;
  outOk = true;
  kit.outLen = 0;
  // Read before anything is written, because putFrames needs the ranges; the same text is appended
  // to the dump later.
  size_t mapsLen = readMaps();
  size_t ranges = parseExecRanges(mapsLen);

  put(DUMP_MAGIC);
  put("\npid ");
  putDec(getpid());
  put("\nthread ");
  putDec(kit.crashTid);
  put("\nsignal ");
  putDec(kit.sig);
  put("\ncode ");
  putDec(kit.code);
  put("\nrequested ");
  put(kit.requested ? "1" : "0");
  put("\naddress ");
  putHex(kit.address);
  put("\nregisters\n");
#if defined(__x86_64__)
  for (const RegName &r : REGS)
  {
    put(r.name);
    put(" ");
    putHex(uintptr_t(kit.regs.gregs[r.index]));
    put("\n");
  }
#endif
  putFrames(ranges);
  put("maps\n");
  put(kit.maps, mapsLen);
  if (mapsLen && kit.maps[mapsLen - 1] != '\n')
    put("\n");
  put("end\n");
  flushOut();
  bool ok = outOk;
  // close can report a write error that write itself did not, so it counts towards the result.
  if (close(kit.outFd) != 0)
    ok = false;
  kit.outFd = -1;
  return ok;
}

// A version 4 UUID text, 36 characters.
void makeUuid(char out[37])
{
  unsigned char b[16];
  // Without 16 random bytes, the time, the process id and a counter seed a simple generator; the
  // counter separates two calls within one clock tick.
  if (getrandom(b, sizeof(b), 0) != ssize_t(sizeof(b)))
  {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    static unsigned counter = 0;
    uint64_t x = uint64_t(ts.tv_nsec) ^ (uint64_t(ts.tv_sec) << 20) ^ (uint64_t(getpid()) << 40) ^ ++counter;
    for (int i = 0; i < 16; i++)
    {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      b[i] = (unsigned char)(x >> 56);
    }
  }
  // Sets the version digit to 4 and the top two variant bits to 10: 0xab in b[6] becomes 0x4b,
  // 0xff in b[8] becomes 0xbf.
  b[6] = (unsigned char)((b[6] & 0x0f) | 0x40);
  b[8] = (unsigned char)((b[8] & 0x3f) | 0x80);
  int n = 0;
  for (int i = 0; i < 16; i++)
  {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      out[n++] = '-';
    out[n++] = "0123456789abcdef"[b[i] >> 4];
    out[n++] = "0123456789abcdef"[b[i] & 15];
  }
  out[n] = 0;
}

// Declared ahead because its body needs HandlerAccess, which must stand outside the unnamed
// namespace to be the friend named in the class.
void handleRequestImpl();

void *handlerThread(void *)
{
  kit.threadTid = currentTid();
  for (;;)
  {
    char c;
    if (!readByte(kit.wakeFd[0], &c) || c == 'q')
      break;
    handleRequestImpl();
    writeAll(kit.doneFd[1], "d", 1);
  }
  return nullptr;
}

void onSignal(int sig, siginfo_t *info, void *ucv)
{
  int savedErrno = errno;
  pid_t me = currentTid();
  if (!kit.owner.load() || me == kit.threadTid.load())
  {
    // The signal is blocked while its handler runs, so raise leaves it pending and the default
    // action comes when onSignal returns.
    restoreDefault(sig);
    raise(sig);
    errno = savedErrno;
    return;
  }
  int expected = 0;
  if (!kit.busy.compare_exchange_strong(expected, 1))
  {
    // Another thread's crash is being handled; that one ends the process.
    for (;;)
      pause();
  }
  kit.sig = sig;
  kit.code = info ? info->si_code : 0;
  kit.address = info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
  kit.crashTid = me;
  kit.requested = false;
  if (ucv)
    memcpy(&kit.regs, &static_cast<ucontext_t *>(ucv)->uc_mcontext, sizeof(kit.regs));
  char c;
  // The crashing thread blocks here until the dump is done, so its stack stays in place while
  // putFrames copies it.
  if (writeAll(kit.wakeFd[1], "c", 1))
    readByte(kit.doneFd[0], &c);
  // The callback returned: the signal takes its default action.
  restoreDefault(sig);
  raise(sig);
  errno = savedErrno;
}
} // namespace

struct HandlerAccess
{
  static void run(ExceptionHandler &h)
  {
    bool ok = h.filter ? h.filter(h.context) : true;
    char id[37];
    makeUuid(id);
    char path[4096 + 64];
    size_t n = kit.folderLen;
    // install made sure the folder fits with its zero; the 64 spare bytes take the slash, 36 id
    // characters and ".dmp" with its zero, 42 in all.
    memcpy(path, kit.folder, n);
    if (n && path[n - 1] != '/')
      path[n++] = '/';
    memcpy(path + n, id, 36);
    memcpy(path + n + 36, ".dmp", 5);
    bool written = ok && writeDumpFile(path);
    kit.result = h.callback ? h.callback(kit.folder, id, h.context, written) : written;
  }
};

namespace
{
void handleRequestImpl()
{
  ExceptionHandler *h = kit.owner.load();
  kit.result = false;
  if (h)
    HandlerAccess::run(*h);
}
} // namespace

ExceptionHandler::ExceptionHandler(const std::string &dump_folder, FilterCallback f, DumpCallback cb, void *ctx, bool inst) :
  folder(dump_folder), filter(f), callback(cb), context(ctx)
{
  if (inst)
    installed = install();
}

ExceptionHandler::~ExceptionHandler()
{
  if (installed)
    uninstall();
}

bool ExceptionHandler::install()
{
  ExceptionHandler *none = nullptr;
  // One handler per process: while another is installed, or when the folder does not fit, nothing
  // is changed and the answer is false.
  if (folder.size() >= sizeof(kit.folder) || kit.owner.load())
    return false;
  if (!kit.maps)
  {
    kit.maps = new char[MAPS_BYTES];
    kit.ranges = new Range[MAX_EXEC_RANGES];
    kit.stackCopy = new unsigned char[STACK_SCAN_BYTES];
  }
  memcpy(kit.folder, folder.c_str(), folder.size() + 1);
  kit.folderLen = folder.size();
  if (pipe2(kit.wakeFd, O_CLOEXEC) != 0)
    return false;
  if (pipe2(kit.doneFd, O_CLOEXEC) != 0)
  {
    close(kit.wakeFd[0]);
    close(kit.wakeFd[1]);
    return false;
  }
  kit.busy = 0;
  kit.threadTid = 0;
  if (pthread_create(&kit.thread, nullptr, handlerThread, nullptr) != 0)
  {
    for (int fd : {kit.wakeFd[0], kit.wakeFd[1], kit.doneFd[0], kit.doneFd[1]})
      close(fd);
    return false;
  }
  // onSignal must be able to recognise the handler thread, so its id has to be known before the
  // signals are registered.
  while (!kit.threadTid.load())
    sched_yield();
  kit.owner.compare_exchange_strong(none, this);

  // The installing thread (the main thread) gets an alternate stack, so that a stack overflow is caught.
  kit.altStack.ss_sp = new char[ALT_STACK_BYTES];
  kit.altStack.ss_size = ALT_STACK_BYTES;
  kit.altStack.ss_flags = 0;
  sigaltstack(&kit.altStack, &kit.prevAltStack);

  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = onSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < NUM_SIGNALS; i++)
    sigaction(SIGNALS[i], &sa, &kit.prev[i]);
  return true;
}

void ExceptionHandler::uninstall()
{
  // The old actions come back first, so no new signal enters onSignal while the thread ends and
  // the pipes close. sigaltstack works per thread, so uninstall belongs on the thread that ran
  // install.
  for (size_t i = 0; i < NUM_SIGNALS; i++)
    sigaction(SIGNALS[i], &kit.prev[i], nullptr);
  sigaltstack(&kit.prevAltStack, nullptr);
  delete[] static_cast<char *>(kit.altStack.ss_sp);
  kit.altStack.ss_sp = nullptr;
  writeAll(kit.wakeFd[1], "q", 1);
  // Joining before closing keeps the thread from reading a closed or reused descriptor.
  pthread_join(kit.thread, nullptr);
  for (int fd : {kit.wakeFd[0], kit.wakeFd[1], kit.doneFd[0], kit.doneFd[1]})
    close(fd);
  kit.threadTid = 0;
  kit.owner = nullptr;
  installed = false;
}

bool ExceptionHandler::writeDump()
{
  // Refused on the handler thread, for instance from a callback, because it would wait for its own
  // answer.
  if (!installed || currentTid() == kit.threadTid.load())
    return false;
  int expected = 0;
  // A request already under way makes this return false at once instead of waiting.
  if (!kit.busy.compare_exchange_strong(expected, 1))
    return false;
  ucontext_t uc;
  getcontext(&uc);
  memcpy(&kit.regs, &uc.uc_mcontext, sizeof(kit.regs));
  kit.sig = 0;
  kit.code = 0;
  kit.address = 0;
  kit.crashTid = currentTid();
  kit.requested = true;
  char c;
  // kit.result is read after the 'd' byte arrived, when the callback has already returned.
  bool ok = writeAll(kit.wakeFd[1], "c", 1) && readByte(kit.doneFd[0], &c) && kit.result;
  kit.busy = 0;
  return ok;
}
} // namespace crashkit
