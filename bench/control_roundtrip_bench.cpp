// Round trip of one status poll (FORMAT_GET / ITEM_STATUS, 128 bytes each way)
// through the control transport to a virtual r700 (idle, and streaming), beside
// a bare echo of messages of the same sizes over the same kind of socket, in
// the same run.
//
// Each benchmark makes 100000 round trips and reports their median and 99th
// percentile in microseconds; the control benchmark also reports its median
// and 99th percentile as a ratio of the echo's.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/control_connection.h"
#include "common/control_records.h"
#include "common/control_transport.h"
#include "common/wire_format.h"
#include "host/control_server.h"
#include "host/device_directory.h"
#include "host/linux_kernel.h"
#include "host/plug_manager.h"

namespace {

using namespace norix;
using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 100000;
// What a status poll carries: header, 128-byte request and 128-byte output buffer; the reply
// header and 128 bytes come back.
constexpr size_t kRequestMessageBytes = sizeof(transport::RequestHeader) + 2 * kFormatRequestBytes;
constexpr size_t kReplyMessageBytes = sizeof(transport::ReplyHeader) + kFormatRequestBytes;

struct Percentiles {
  double medianUs = 0;
  double p99Us = 0;
};

Percentiles summarise(std::vector<double>& samplesUs) {
  std::sort(samplesUs.begin(), samplesUs.end());
  Percentiles p;
  p.medianUs = samplesUs[samplesUs.size() / 2];
  p.p99Us = samplesUs[std::min(samplesUs.size() - 1, samplesUs.size() * 99 / 100)];
  return p;
}

Percentiles gEcho;

std::string scratchDir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/nbc-XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  return dir;
}

int listenAt(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) return -1;
  return fd;
}

int connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

void BM_BareEcho(benchmark::State& state) {
  const std::string path = scratchDir() + "/echo";
  const int listener = listenAt(path);
  std::thread echo([listener] {
    const int fd = accept(listener, nullptr, nullptr);
    std::vector<uint8_t> buffer(transport::kMaxRequestMessageBytes);
    // The echo answers with a reply-sized message, as the server does.
    while (recv(fd, buffer.data(), buffer.size(), 0) > 0)
      if (send(fd, buffer.data(), kReplyMessageBytes, MSG_NOSIGNAL) < 0) break;
    close(fd);
  });
  const int fd = connectTo(path);
  std::vector<uint8_t> request(kRequestMessageBytes, 0x11);
  std::vector<uint8_t> reply(transport::kMaxReplyMessageBytes);
  std::vector<double> samples;
  samples.reserve(kRoundTrips);
  for (auto _ : state) {
    const auto start = Clock::now();
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    benchmark::DoNotOptimize(recv(fd, reply.data(), reply.size(), 0));
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  close(fd);
  echo.join();
  close(listener);
  gEcho = summarise(samples);
  state.counters["median_us"] = gEcho.medianUs;
  state.counters["p99_us"] = gEcho.p99Us;
}

void BM_StatusPollRoundTrip(benchmark::State& state) {
  const std::string root = scratchDir();
  std::string error;
  auto registry = std::shared_ptr<RegistryStore>(RegistryStore::open(root + "/registry.db", error));
  host::LinuxKernel kernel(registry);
  driver::Driver driver;
  driver.entry(kernel, host::kServiceKeyPath);
  host::ControlServer server(nullptr);
  auto directory = host::DeviceDirectory::open(root + "/run", server, error);
  if (!directory) {
    state.SkipWithError(error.c_str());
    return;
  }
  auto plug = std::make_unique<host::PlugManager>(driver, kernel, *directory, nullptr);
  host::CableOptions options;
  options.model = device::findModel("r700");
  // Idle: the device's clock stands still, so only the transport and the
  // dispatch are measured. Streaming: the real-time clock runs the USB streams
  // and the mixer in this process meanwhile, as in norixd.
  options.clock = state.range(0) != 0 ? device::ClockMode::RealTime : device::ClockMode::Manual;
  if (!plug->plugCable(options, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  int connectError = 0;
  auto connection = transport::ControlConnection::connect(root + "/run/vdev1/xmosctl", connectError);
  if (!connection) {
    state.SkipWithError("cannot open the control device");
    return;
  }
  uint8_t request[kFormatRequestBytes] = {};
  uint8_t reply[kFormatRequestBytes] = {};
  storeI32(request, FORMAT_GET);
  storeI32(request + 4, ITEM_STATUS);
  std::vector<double> samples;
  samples.reserve(kRoundTrips);
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto result = connection->call(IOCTL_FORMAT_CHANNEL, request, sizeof request, reply, sizeof reply);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!result.delivered || result.status != STATUS_SUCCESS) {
      state.SkipWithError("a status poll failed");
      break;
    }
  }
  connection.reset();
  plug->removeAll();
  server.shutdown();
  plug.reset();
  const Percentiles p = summarise(samples);
  state.counters["median_us"] = p.medianUs;
  state.counters["p99_us"] = p.p99Us;
  if (gEcho.medianUs > 0) {
    state.counters["median_vs_echo"] = p.medianUs / gEcho.medianUs;
    state.counters["p99_vs_echo"] = p.p99Us / gEcho.p99Us;
  }
}

// Echo first: the control benchmark compares itself with it.
BENCHMARK(BM_BareEcho)->Iterations(kRoundTrips)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_StatusPollRoundTrip)
    ->ArgName("streaming")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kRoundTrips)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::benchmark::Initialize(&argc, argv);
  if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The device client's messages would only disturb the figures.
  setenv("NORIX_DEBUG_LOG", "/dev/null", 0);
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  std::filesystem::remove_all(scratchDir());
  return 0;
}
