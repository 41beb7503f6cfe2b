// Throughput of the file methods through the agent's socket, each against a reference in
// the same run: `cat` streaming the same file through a unix socket at the same path, `dd
// conv=fsync` taking the same bytes from one (for uploads to a new file and over an existing
// one), and `unzip` of the same archive. Needs root (the throw-away home belongs to an unused
// uid).
//
//   build/bench/vestrion_agent_files_bench --benchmark_repetitions=3
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/groups/files/files.h"
#include "agent/host/fsops/testhome.h"
#include "pkg/base/log.h"
#include "pkg/base/runner.h"
#include "pkg/rpc/client.h"
#include "pkg/rpc/messages.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::files {
namespace {

using fsops::testing::TestHome;

// One gibibyte, a whole multiple of both step sizes used below: 1024 blocks of 1 MiB when the file
// is written, 512 chunks of kMaxTransfer (2 MiB) when it is uploaded. The loops step by whole
// blocks, so a size that is no multiple would send more than the byte count reported.
constexpr int64_t kFileBytes = int64_t{1} << 30;
constexpr int kZipFiles = 10000;

// WriteAs makes the empty file first, with the account's uid; fopen with "wb" then only truncates
// that same file, so the owner and mode it was given stay.
void WriteBigFile(const std::string& path) {
  TestHome::WriteAs(path, "", 0644, TestHome::ThrowAwayUID());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::vector<char> block(1 << 20);
  // The letters run a to z and start over: index 25 gives 'z', index 26 'a' again.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
  for (int64_t done = 0; done < kFileBytes; done += static_cast<int64_t>(block.size())) {
    std::fwrite(block.data(), 1, block.size(), f);
  }
  std::fclose(f);
}

// AgentOnSocket serves the file methods on a socket in a temporary directory.
class AgentOnSocket {
 public:
  // The group is registered before the thread starts, so Serve begins with a complete dispatcher.
  // The handlers get a pointer to runner_, and the thread uses this object's members, so the
  // object has to stay in place until the destructor has joined the thread.
  explicit AgentOnSocket(const std::string& home_root)
      : handlers_(Deps{.Logger = base::Logger::Discard(),
                       .Runner = &runner_,
                       .UnpackProgram = VESTRION_UNPACK_BIN,
                       .HomeRoot = home_root}) {
    handlers_.Register(dispatcher_);
    auto [stop, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    server_ = std::thread([this, stop = stop] {
      (void)Serve(stop, dispatcher_,
                  ServerConfig{.SocketPath = socket_, .AllowedUID = 0, .Logger = base::Logger::Discard()});
    });
    client_ = std::move(*rpc::Client::Dial(socket_, {rpc::WithCallTimeout(std::chrono::minutes(30))}));
    while (!std::filesystem::exists(socket_)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The order matters: the client lets go of its connection, the cancel tells Serve to stop, and
  // only then does the join wait for it. Joining before the cancel would wait on a server nobody
  // has told to end, and a thread left unjoined would terminate the process.
  ~AgentOnSocket() {
    client_.reset();
    cancel_();
    server_.join();
  }
  rpc::Client& client() { return *client_; }
  const std::string& socket() const { return socket_; }

 private:
  // Members are built in this order and destroyed in reverse: socket_ needs run_, handlers_ keeps
  // a pointer to runner_, and dispatcher_ goes before the handlers registered in it, which must
  // outlive its use.
  testutil::TempDir run_;
  std::string socket_ = run_.Join("agent.sock");
  base::ExecRunner runner_;  // the zip decoder's
  Handlers handlers_;
  Dispatcher dispatcher_{std::nullopt};
  base::CancelFunc cancel_;
  std::thread server_;
  std::unique_ptr<rpc::Client> client_;
};

// Removes a leftover socket file first, as bind refuses a path that exists. The caller closes the
// descriptor. A backlog of one is enough, since each iteration makes a single connection.
int ListenAt(const std::string& path) {
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // copy adds no terminator; the zeroed struct and the byte held back supply it.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 1);
  return fd;
}

// The connect can complete from the listener's backlog before the server thread reaches accept4,
// so the two need no ordering between them.
int DialAt(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

// RunWithFd runs argv with the connection as its standard input or output and waits.
void RunWithFd(const std::vector<std::string>& argv, int conn, int std_fd) {
  // The connection is close-on-exec, but its dup2 copy is not: the program started keeps just its
  // standard stream, and no stray descriptor delays the end of stream at the other side.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(conn, std_fd);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

class Home {
 public:
  Home() { WriteBigFile(H.In("big.bin")); }
  TestHome H;
};

// Each window is one request and answer, asked for at the offset reached so far, until the agent
// reports the end. With full windows that makes 512 calls for an iteration.
void BM_DownloadFS(benchmark::State& state) {
  Home home;
  AgentOnSocket agent(home.H.Root());
  const base::Context ctx;
  for (auto _ : state) {
    int64_t got = 0;
    for (;;) {
      auto w = agent.client().FSDownloadRead(
          ctx, rpc::FSDownloadReadReq{.UID = home.H.uid(), .Path = "big.bin", .Offset = got});
      if (!w) {
        state.SkipWithError(w.error().str().c_str());
        return;
      }
      got += static_cast<int64_t>(w->Content.size());
      if (w->Eof) break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_DownloadCat(benchmark::State& state) {
  Home home;
  testutil::TempDir run;
  const std::string socket = run.Join("agent.sock");
  const int listener = ListenAt(socket);
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    std::thread server([&] {
      const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      RunWithFd({"cat", home.H.In("big.bin")}, conn, STDOUT_FILENO);
      ::close(conn);
    });
    const int fd = DialAt(socket);
    int64_t got = 0;
    // read returns 0 once cat has exited and the server thread has closed its own descriptor of
    // the connection.
    for (ssize_t r; (r = ::read(fd, buf.data(), buf.size())) > 0;) got += r;
    ::close(fd);
    server.join();
    benchmark::DoNotOptimize(got);
  }
  ::close(listener);
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

// UploadThrough sends kFileBytes to path through the agent's upload methods.
base::Result<void> UploadThrough(rpc::Client& client, uint32_t uid, const std::string& path, bool overwrite) {
  const base::Context ctx;
  // The largest chunk the agent takes. Chunks go one at a time, each waiting for its answer, so
  // offsets arrive in order: 0, 2097152, up to 1071644672.
  const std::vector<uint8_t> chunk(kMaxTransfer, 'u');
  auto up =
      client.FSUploadStart(ctx, rpc::FSUploadStartReq{.UID = uid, .Path = path, .Overwrite = overwrite});
  if (!up) return up.error();
  for (int64_t off = 0; off < kFileBytes; off += kMaxTransfer) {
    auto c = client.FSUploadChunk(
        ctx, rpc::FSUploadChunkReq{.UploadID = up->UploadID, .Offset = off, .Content = chunk});
    if (!c) return c.error();
  }
  auto done = client.FSUploadFinish(ctx, rpc::FSUploadFinishReq{.UploadID = up->UploadID});
  if (!done) return done.error();
  return {};
}

// Uploads to a new file, or with the argument 1 over an existing one; each from a page cache
// that holds nothing left to write.
void BM_UploadFS(benchmark::State& state) {
  const bool replace = state.range(0) == 1;
  Home home;
  AgentOnSocket agent(home.H.Root());
  if (replace) {
    // This untimed upload creates the file, hence overwrite false; every timed one then replaces
    // an existing file.
    if (auto first = UploadThrough(agent.client(), home.H.uid(), "up.bin", false); !first) {
      state.SkipWithError(first.error().str().c_str());
      return;
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Without this the second iteration would meet the first one's file while asking not to
    // overwrite.
    if (!replace) ::unlink(home.H.In("up.bin").c_str());
    ::sync();
    state.ResumeTiming();
    if (auto up = UploadThrough(agent.client(), home.H.uid(), "up.bin", replace); !up) {
      state.SkipWithError(up.error().str().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void BM_UploadCat(benchmark::State& state) {
  Home home;
  testutil::TempDir run;
  const std::string socket = run.Join("agent.sock");
  const int listener = ListenAt(socket);
  std::vector<char> chunk(kMaxTransfer, 'u');
  for (auto _ : state) {
    state.PauseTiming();
    ::sync();
    state.ResumeTiming();
    std::thread server([&] {
      const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // The same durability as the upload's finish: the data reaches the disk.
      RunWithFd({"dd", "of=" + home.H.In("up.bin"), "bs=2M", "conv=fsync", "status=none"}, conn,
                STDIN_FILENO);
      ::close(conn);
    });
    const int fd = DialAt(socket);
    for (int64_t off = 0; off < kFileBytes; off += kMaxTransfer) {
      // A write to the socket may take only part of the chunk; n moves on by what was taken.
      for (size_t n = 0; n < chunk.size();) {
        const ssize_t w = ::write(fd, chunk.data() + n, chunk.size() - n);
        if (w <= 0) break;
        n += static_cast<size_t>(w);
      }
    }
    ::close(fd);
    // dd copies until the end of the stream, so the close has to come before this join. Joining
    // inside the timed part counts dd's fsync too.
    server.join();
  }
  ::close(listener);
  state.SetBytesProcessed(state.iterations() * kFileBytes);
}

void MakeZip(const std::string& path) {
  ::archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_filename(a, path.c_str());
  archive_entry* e = archive_entry_new();
  const std::string body(2048, 'z');
  for (int i = 0; i < kZipFiles; ++i) {
    archive_entry_clear(e);
    // A hundred files to a folder: entry 1234 becomes site/d12/f1234.html, and the 10000 entries
    // fill d0 to d99.
    const std::string name = "site/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".html";
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // The size goes into the entry before its header is written, and matches the 2048 bytes that
    // follow.
    archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
    archive_write_header(a, e);
    archive_write_data(a, body.data(), body.size());
  }
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
}

void BM_ExtractFS(benchmark::State& state) {
  TestHome h;
  MakeZip(h.In("site.zip"));
  AgentOnSocket agent(h.Root());
  const base::Context ctx;
  for (auto _ : state) {
    state.PauseTiming();
    // Clearing the folder off the clock makes each iteration create all its files anew.
    std::filesystem::remove_all(h.In("out"));
    state.ResumeTiming();
    auto r = agent.client().FSExtract(
        ctx, rpc::FSExtractReq{.UID = h.uid(), .Archive = "site.zip", .DestDir = "out"});
    if (!r) state.SkipWithError(r.error().str().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kZipFiles);
}

void BM_ExtractUnzip(benchmark::State& state) {
  TestHome h;
  MakeZip(h.In("site.zip"));
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(h.In("out"));
    state.ResumeTiming();
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // -o keeps unzip from stopping to ask about existing files, -q from listing each one. Starting
    // the process is part of the time measured.
    RunWithFd({"unzip", "-q", "-o", h.In("site.zip"), "-d", h.In("out")}, devnull, STDOUT_FILENO);
    ::close(devnull);
  }
  state.SetItemsProcessed(state.iterations() * kZipFiles);
}

// Real time, because the work happens in other threads and child processes, which the benchmark
// thread's CPU time would leave out.
BENCHMARK(BM_DownloadCat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadFS)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadCat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadFS)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExtractUnzip)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExtractFS)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vestrion::agent::files

BENCHMARK_MAIN();
