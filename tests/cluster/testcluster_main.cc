// velmora-testcluster: the test cluster's services on loopback, for manual
// runs and demonstrations.  Runs until SIGINT or SIGTERM.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cluster/demo_tree.h"
#include "tests/cluster/echo_service.h"
#include "tests/cluster/metadata_service.h"
#include "tests/cluster/ping_responder.h"
#include "tests/cluster/registry_services.h"
#include "tests/cluster/rpc_server.h"
#include "tests/cluster/storage_service.h"
#include "tests/cluster/tls_material.h"

namespace {

using velmora::testcluster::Endpoint;

// Printed as it stands by --help. The limits and defaults in it are written out by hand, while
// main checks its own, such as 1 <= M <= K <= 64 for --ec, so both have to change together. A
// closing parenthesis directly followed by a double quote would end the literal early.
constexpr char kUsage[] = R"(Usage: velmora-testcluster [options]

Starts loopback doubles of the cluster's services on one server that speaks
the RPC wire protocol, prints its endpoints and runs until interrupted
(SIGINT or SIGTERM).  Every endpoint serves, on one TCP port:
  echo service            interface 99001 (test only; echo 1, echoMessage 2)
  target resolver         interface 12001 (resolveTarget 1, resolveTargetBatch 2)
  time source             interface 11001 (getGlobalTime 1, the wall clock)
  metrics sink            interface 51001 (push 1)
  volume registry         interface 14001 (statVolume 14, getVolumeTenant 16,
                          getVolumeList 17, streamVolumeMappings 27,
                          terminateStreamVolumeMappings 28), over the
                          volumes of --volume
  service registry        interface 13001 (setupService 1, registerService 2,
                          deleteService 19), which takes every client
  user management         interface 41001 (whoAmI 13; no users)
and, with --ping, the UDP service ping (interface 10001) on the same port
number.  Storage devices (--storage-device) each listen on an endpoint of
their own (plain TCP, a free port) and serve the storage service, interface
30004 (read 1, write 2, truncate 3, deleteFile 4, getFileSize 5, syncFile 10,
notifyClose 14, inconsistentRead 15, getObjectVersions 16,
resetFileForEcRebuild 18, updateEcObjectCommitId 19, freezeFile 20); the
resolver knows each as "storage_device:<id>".  All devices form one replica
set: they share one store per storage file, so that data written through one
reads back through another.

With --volume, a metadata service listens on an endpoint of its own (plain
TCP, a free port) and holds the volumes, each an empty namespace in memory:
the POSIX file interface 22001, the file-level interface 20001 and the
management interface 23001 (getEffectiveVolumeConfiguration 24).  The
resolver knows each volume as "volume:<uuid>"; the registry address printed
first is what a client is given.

Options:
  --help                    this text
  --address ADDRESS         a loopback address to listen on (127.0.0.0/8);
                            repeat for a target with several endpoints
                            (default 127.0.0.1); all get one port where free
  --port PORT               the port (default: a free one)
  --tls MODE                none (default), authenticate (TLS handshake, then
                            plain RPC bytes) or negotiate (TLS; the null
                            suite NULL-SHA256 continues plain, an encrypting
                            suite continues through TLS)
  --tls-dir DIRECTORY       where to write the generated TLS material: ca.pem
                            (the RSA CA), server.pem and server-key.pem,
                            client.pem and client-key.pem (a client
                            certificate the CA signed).  Default: a new
                            directory under the system's temporary directory.
                            Certificates are made fresh at every start.
  --no-client-certificate   accept TLS clients without a certificate
  --tls-services            the metadata service and every storage device
                            speak TLS too, in the --tls mode and with the
                            same material (which is valid for every
                            --address); with negotiate the resolver answers
                            their endpoints with encrypt_traffic, so that a
                            client reaches them through an encrypting suite
                            (authenticate: data after the handshake is
                            plain, for a client with --features
                            nonegotiate_encryption).  Needs --tls
                            authenticate or negotiate.  Without it only the
                            registry endpoint speaks TLS
  --keep-alive-ms N         after a client's empty record, send it empty
                            records every N ms (default 5000; 0: never)
  --ping                    answer service pings over UDP
  --service-start-ms N      service start time the pings report (default:
                            the time of start)
  --resolve TARGET=HOST:PORT[,HOST:PORT...]
                            the resolver answers TARGET with these plain TCP
                            endpoints (repeatable); other targets: NO_ENTITY
  --time-answer-delay-ms N  answer the time service's calls N ms after they
                            arrive (a registry slow to answer; default 0)
  --metrics-interval-s N    next_push_in_seconds of the metrics sink's answers
  --request-metric NAME     a metric the sink asks for (repeatable)
  --storage-device ID       a storage device with this id (repeatable); its
                            endpoint is on the next --address, round robin
  --storage-devices N       storage devices 1 to N
  --volume NAME[@TENANT]    a volume with this name (repeatable), of TENANT
                            (default: default-tenant); its uuid is made at
                            start and printed
  --ec K+M                  new files of the volume before are erasure-coded:
                            K data and M code stripes (1 <= M <= K <= 64),
                            block-level, 1 MiB objects of 4 KiB blocks,
                            stripe i on the (i+1)-th storage device, which
                            needs K+M of them
  --encrypt METHOD          the files the volume before makes from now on
                            are encrypted by the client with keys of the
                            system: METHOD is AES_XTS_128 or AES_XTS_256
                            (32- or 64-byte AES-XTS keys).  Every file gets
                            a fresh random key per segment, which its open
                            answers carry (not with no_encryption_keys);
                            its data is stored in the format that keeps
                            block lengths (V3).  The storage devices hold
                            only ciphertext of it.  With --seed, the seeded
                            files of the first volume stay unencrypted
  --seed                    put a small tree into the first volume: README
                            and docs/notes.txt with data (on the storage
                            devices; devices 1 to 3 start when none is
                            given), a symbolic link docs/latest and
                            extended attributes; needs --volume
  --seed-names NAME=N       make directory NAME in the root of the first
                            volume with N empty files (name-000000 ...),
                            made in memory without RPCs, for large listings;
                            needs --volume
  --snapshot NAME           after seeding, freeze the first volume as a
                            snapshot NAME (repeatable), listed in its
                            ".snapshots" directory; needs --volume
  --demo                    the demonstration content: volumes demo,
                            projects/alpha and projects/beta of tenant
                            demo-tenant, the seeded tree in demo and one
                            snapshot of it, "seeded" (as --volume
                            demo@demo-tenant --volume
                            projects/alpha@demo-tenant --volume
                            projects/beta@demo-tenant --seed --snapshot
                            seeded)
  --control FIFO            make FIFO, a named pipe (mode 0600; the path must
                            not exist), and take commands from it, one a
                            line, for the storage devices while the cluster
                            runs (echo "stop 2" > FIFO):
                              stop ID     the device answers nothing (a hung
                                          machine); its calls are not served
                              cut ID      the device closes the connection of
                                          every call instead of answering (a
                                          machine that crashes)
                              slow ID MS  every answer of the device leaves MS
                                          ms late (1 to 3600000)
                              start ID    the device serves normally again
                            Each command's outcome is printed; the FIFO is
                            removed at the end

Example:
  velmora-testcluster --address 127.0.0.1 --address 127.0.0.2 --tls negotiate \
      --tls-dir /tmp/tc --keep-alive-ms 1000 --ping --resolve volume:x=127.0.0.1:7000
  velmora-testcluster --storage-devices 3
  velmora-testcluster --volume demo --volume lab@research --seed
  velmora-testcluster --storage-devices 6 --volume coded --ec 4+2
  velmora-testcluster --storage-devices 3 --volume data --control /tmp/tc-control
  velmora-testcluster --demo
  velmora-testcluster --storage-devices 3 --volume secret --encrypt AES_XTS_256 \
      --tls negotiate --tls-services --tls-dir /tmp/tc-tls

An encrypted volume over TLS, as the last example serves it (the registry
address and the TLS directory as printed):
  mount.velmora pbrpcs://<registry HOST:PORT>/secret /mnt/secret \
      --ca-file /tmp/tc-tls/ca.pem --cert-file /tmp/tc-tls/client.pem \
      --key-file /tmp/tc-tls/client-key.pem

A multi-volume mount of the demonstration content: give the client the
registry address printed first and no volume name, with hierarchical volume
names (a '/' in a volume name is a directory level, --features
hierarchical_volumes) or, with --multi-tenant, the tenant as the top level:
  mount.velmora <registry HOST:PORT> /mnt/velmora --features hierarchical_volumes
  mount.velmora <registry HOST:PORT> /mnt/velmora --multi-tenant
shows /mnt/velmora/demo (with demo/.snapshots/seeded), projects/alpha and
projects/beta, or the same below demo-tenant/.
)";

// std::exit does not destroy main's locals, so a caller that has made something outside the
// process, as DeviceControl does with its named pipe, has to remove it first. Being noreturn, it
// lets ParseNumber end without a return value.
[[noreturn]] void Fail(const std::string& message) {
  std::cerr << "velmora-testcluster: " << message << "\n(--help lists the options)\n";
  std::exit(2);
}

std::optional<Endpoint> ParseEndpoint(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  try {
    const unsigned long port = std::stoul(text.substr(colon + 1));
    if (port == 0 || port > 65535) return std::nullopt;
    return Endpoint{text.substr(0, colon), static_cast<uint16_t>(port)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The whole text has to be the number: for "12x" stoll stops after two characters, used differs
// from the size, and control falls through to Fail, as it does when stoll throws on empty,
// non-numeric or overflowing text. Ranges are left to the caller.
int64_t ParseNumber(const std::string& option, const std::string& text) {
  try {
    size_t used = 0;
    const long long value = std::stoll(text, &used);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  Fail(option + " needs a number, not '" + text + "'");
}

// A random uuid in its text form (version 4).
std::string NewVolumeUuid() {
  std::random_device device;
  std::string hex;
  // All 32 digits are drawn first, without dashes, so index 12 is the first digit of the third
  // group and index 16 the first of the fourth.
  for (int i = 0; i < 32; ++i) hex.push_back("0123456789abcdef"[device() % 16]);
  // These two positions are fixed by the uuid format: the version digit is 4, and the variant
  // digit has the top bits 10, which leaves 8, 9, a or b.
  hex[12] = '4';
  hex[16] = "89ab"[device() % 4];
  // Groups of 8, 4, 4, 4 and 12 digits, 36 characters with the dashes.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Wall-clock milliseconds since the epoch; main takes them as the default service start time that
// pings report.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The run-time switch of --control: one storage device stopped, cut, slowed
// or started again, by a line written to a named pipe.  The commands change
// only the device's fault settings, under the device's own lock.
class DeviceControl {
 public:
  // Makes the pipe, opens it, makes the wake pipe and starts the reader, in that order. A failure
  // ends the program through Fail, so a constructed object has a running thread and open
  // descriptors.
  DeviceControl(std::string path, velmora::testcluster::StorageCluster* storage, std::vector<int64_t> device_ids)
      : path_(std::move(path)), storage_(storage), device_ids_(std::move(device_ids)) {
    // mkfifo fails when the path exists, so an existing file is neither opened nor, at the end,
    // unlinked. Mode 0600 leaves commands to the user who runs the cluster.
    if (::mkfifo(path_.c_str(), 0600) != 0) {
      Fail("--control cannot make the named pipe " + path_ + ": " + std::strerror(errno));
    }
    // Read and write: the pipe never reads as ended when a writer closes.
    // O_NOFOLLOW: only the pipe made above is opened.
    fifo_ = ::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // The destructor does not run when the constructor ends here, so the pipe made above is
    // removed by hand before Fail exits.
    if (fifo_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      ::unlink(path_.c_str());
      Fail("--control cannot open " + path_ + ": " + std::strerror(errno));
    }
    // Started last: Run uses the descriptors, the device ids and the storage pointer from its
    // first moment on.
    thread_ = std::thread([this] { Run(); });
  }
  // Writes one byte to the wake pipe, which ends the poll in Run, and waits for the thread before
  // anything it uses goes away.
  ~DeviceControl() {
    const char byte = 0;
    if (::write(wake_[1], &byte, 1) < 0) {
      // The reader sees the pipe close below at the latest.
    }
    // Has to come before the closes: a thread still in poll or read would otherwise work on closed
    // descriptors, whose numbers may by then belong to other files.
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(fifo_);
    ::unlink(path_.c_str());
  }
  // The thread holds this object's address and the destructor closes the descriptors, so a copy
  // would close them twice.
  DeviceControl(const DeviceControl&) = delete;
  DeviceControl& operator=(const DeviceControl&) = delete;

 private:
  // The reader thread. It sleeps in poll on the command pipe and the wake pipe, collects bytes
  // until a newline and runs the lines one after another, so a command is finished before the next
  // one starts.
  void Run() {
    // Bytes of a line whose end has not come yet. After reading "stop 2\nsl", "stop 2" is run and
    // "sl" waits here for the rest.
    std::string pending;
    char buffer[512];
    for (;;) {
      pollfd fds[2] = {{.fd = fifo_, .events = POLLIN, .revents = 0}, {.fd = wake_[0], .events = POLLIN, .revents = 0}};
      // No time-out: the thread costs nothing while no command comes. An interrupted poll is
      // simply repeated.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the command pipe, so shutdown wins over commands that are still unread.
      if (fds[1].revents != 0) return;
      // The descriptor is non-blocking, so a read that finds nothing returns -1 and the loop goes
      // back to poll instead of getting stuck where the wake byte could not reach it.
      const ssize_t got = ::read(fifo_, buffer, sizeof buffer);
      if (got <= 0) continue;
      pending.append(buffer, static_cast<size_t>(got));
      // One read may bring several commands, so lines are taken until no newline is left.
      for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        // std::endl flushes, so the outcome shows at once even when the output goes to a file or
        // pipe.
        std::cout << Execute(line) << std::endl;
      }
      // A line without an end that is longer than any command is dropped.
      if (pending.size() > 256) pending.clear();
    }
  }

  // Parses one line completely before touching the device: a line that is refused changes nothing.
  // The returned text is the outcome that Run prints. The four commands each drop the earlier
  // faults and replace the settings, so they do not add up: "slow 2 500" followed by "cut 2"
  // leaves only the cut.
  std::string Execute(const std::string& line) {
    using velmora::testcluster::StorageDeviceSettings;
    using velmora::testcluster::StorageFault;
    std::istringstream words(line);
    std::string command;
    int64_t id = 0;
    if (!(words >> command)) return "control: empty command";
    // The id is checked before the command word, so an unknown command without a valid id is
    // reported as a missing device. The check also keeps storage_->device(id) below to ids the
    // cluster was made with.
    if (!(words >> id) || std::find(device_ids_.begin(), device_ids_.end(), id) == device_ids_.end()) {
      return "control: '" + line + "': no storage device of that id";
    }
    int64_t delay_ms = 0;
    // Only slow reads a third word: "slow 2 500" passes, while "slow 2" and "slow 2 0" are refused
    // here.
    if (command == "slow" && (!(words >> delay_ms) || delay_ms < 1 || delay_ms > 3'600'000)) {
      return "control: '" + line + "': slow needs a delay of 1 to 3600000 ms";
    }
    std::string rest;
    // Anything left over refuses the line, so "stop 2 3" does not quietly stop device 2 alone.
    if (words >> rest) return "control: '" + line + "': too many words";
    velmora::testcluster::StorageDevice& device = storage_->device(id);
    if (command == "stop") {
      device.ClearFaults();
      device.SetSettings(StorageDeviceSettings{.dead = true});
      return "control: storage device " + std::to_string(id) + " stopped (answers nothing)";
    }
    if (command == "cut") {
      // Default settings undo an earlier stop; a device still marked dead would not answer by the
      // fault set below.
      device.SetSettings({});
      device.ClearFaults();
      device.AddFault(StorageFault{.kind = StorageFault::Kind::kCut, .count = -1});
      return "control: storage device " + std::to_string(id) + " cuts every call";
    }
    if (command == "slow") {
      device.SetSettings({});
      device.ClearFaults();
      // Count -1 keeps the fault in force for every call, until the next command clears it.
      device.AddFault(StorageFault{.kind = StorageFault::Kind::kDelay, .count = -1,
                                   .delay = std::chrono::milliseconds(delay_ms)});
      return "control: storage device " + std::to_string(id) + " answers " + std::to_string(delay_ms) + " ms late";
    }
    if (command == "start") {
      // Both resets are needed: stop works through the settings, cut and slow work through faults.
      device.SetSettings({});
      device.ClearFaults();
      return "control: storage device " + std::to_string(id) + " serves again";
    }
    return "control: '" + line + "': unknown command (stop, cut, slow, start)";
  }

  const std::string path_;
  // Not owned. The cluster has to outlive the reader thread, which is why main ends the control
  // object first.
  velmora::testcluster::StorageCluster* const storage_;
  const std::vector<int64_t> device_ids_;
  int fifo_ = -1;
  // Read end, then write end. The reader polls the first; the destructor writes to the second.
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace

// Reads the options, checks the combinations that depend on more than one of them, and then builds
// the cluster in dependency order: TLS material, signal mask, registry server with its services,
// storage devices, metadata service, content. It prints the endpoints when everything serves and
// sleeps until a signal. The objects are locals, so a normal return takes them down in reverse
// order.
int main(int argc, char** argv) {
  using namespace velmora::testcluster;  // NOLINT: the program's own namespace
  std::vector<std::string> addresses;
  std::string tls_mode = "none";
  std::string tls_dir;
  bool client_certificate = true;
  int64_t keep_alive_ms = kRegistryKeepAlivePeriod.count();
  bool ping = false;
  int64_t service_start_ms = NowMs();
  std::vector<std::pair<std::string, std::vector<Endpoint>>> resolves;
  std::optional<int64_t> metrics_interval;
  int64_t time_answer_delay_ms = 0;
  std::vector<std::string> requested_metrics;
  // Zero asks for a free port; --port itself does not accept 0.
  uint16_t port = 0;
  std::vector<int64_t> storage_devices;
  std::vector<std::pair<std::string, std::string>> volumes;  // name, tenant
  // Per volume: the data and code stripes of its new files (0, 0: replicated).
  std::vector<std::pair<int32_t, int32_t>> volume_codes;
  // Per volume: how its new files are encrypted (none: not).
  std::vector<std::optional<velmora::pbrpc::FileEncryptionMethod>> volume_encryption;
  bool tls_services = false;
  bool seed = false;
  std::vector<std::pair<std::string, int64_t>> seeded_directories;  // name, count
  std::vector<std::string> snapshots;
  std::string control_path;

  const std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    std::string option = args[i];
    std::optional<std::string> inline_value;
    if (const size_t equals = option.find('='); option.starts_with("--") && equals != std::string::npos) {
      inline_value = option.substr(equals + 1);
      option = option.substr(0, equals);
    }
    // Gives the inline value if there is one, otherwise the next argument, moving i so that the
    // loop does not read it as an option. Because of that step a branch may call it only once.
    auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) Fail(option + " needs a value");
      return args[++i];
    };
    if (option == "--help" || option == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (option == "--address") {
      addresses.push_back(value());
    } else if (option == "--port") {
      const int64_t number = ParseNumber(option, value());
      if (number <= 0 || number > 65535) Fail("--port must be 1 to 65535");
      port = static_cast<uint16_t>(number);
    } else if (option == "--tls") {
      tls_mode = value();
      if (tls_mode != "none" && tls_mode != "authenticate" && tls_mode != "negotiate") {
        Fail("--tls is none, authenticate or negotiate");
      }
    } else if (option == "--tls-dir") {
      tls_dir = value();
    } else if (option == "--tls-services") {
      tls_services = true;
    } else if (option == "--encrypt") {
      const std::string method = value();
      if (volumes.empty()) Fail("--encrypt applies to the --volume before it");
      velmora::pbrpc::FileEncryptionMethod parsed{};
      if (method != "AES_XTS_128" && method != "AES_XTS_256") Fail("--encrypt is AES_XTS_128 or AES_XTS_256");
      velmora::pbrpc::FileEncryptionMethod_Parse(method, &parsed);
      // Options like this one refer to the volume named last. Growing the vector to the number of
      // volumes leaves empty entries for those before it, so back() is the entry of the last
      // volume. With three volumes and one --encrypt after the third, entries 0 and 1 stay empty.
      volume_encryption.resize(volumes.size());
      volume_encryption.back() = parsed;
    } else if (option == "--no-client-certificate") {
      client_certificate = false;
    } else if (option == "--keep-alive-ms") {
      keep_alive_ms = ParseNumber(option, value());
    } else if (option == "--ping") {
      ping = true;
    } else if (option == "--service-start-ms") {
      service_start_ms = ParseNumber(option, value());
    } else if (option == "--resolve") {
      const std::string spec = value();
      // The first equals sign ends the target, which may therefore contain colons, as "volume:x"
      // does.
      const size_t equals = spec.find('=');
      if (equals == std::string::npos) Fail("--resolve needs TARGET=HOST:PORT[,...]");
      std::vector<Endpoint> endpoints;
      size_t start = equals + 1;
      while (start <= spec.size()) {
        const size_t comma = std::min(spec.find(',', start), spec.size());
        const auto endpoint = ParseEndpoint(spec.substr(start, comma - start));
        if (!endpoint) Fail("--resolve: '" + spec.substr(start, comma - start) + "' is no HOST:PORT");
        endpoints.push_back(*endpoint);
        start = comma + 1;
      }
      resolves.emplace_back(spec.substr(0, equals), std::move(endpoints));
    } else if (option == "--time-answer-delay-ms") {
      time_answer_delay_ms = ParseNumber(option, value());
      if (time_answer_delay_ms < 0) Fail("--time-answer-delay-ms must be 0 or more");
    } else if (option == "--metrics-interval-s") {
      metrics_interval = ParseNumber(option, value());
    } else if (option == "--request-metric") {
      requested_metrics.push_back(value());
    } else if (option == "--storage-device") {
      const int64_t id = ParseNumber(option, value());
      if (id < 0) Fail("--storage-device needs a device id of 0 or more");
      // A repeated id is an error here, whereas --storage-devices skips ids already listed:
      // "--storage-device 2 --storage-devices 3" gives 2, 1, 3. The order matters, since the list
      // is handed as it is to the file templates that place stripes on devices.
      if (std::find(storage_devices.begin(), storage_devices.end(), id) != storage_devices.end()) {
        Fail("storage device " + std::to_string(id) + " given twice");
      }
      storage_devices.push_back(id);
    } else if (option == "--storage-devices") {
      const int64_t count = ParseNumber(option, value());
      if (count < 1 || count > 64) Fail("--storage-devices must be 1 to 64");
      for (int64_t id = 1; id <= count; ++id) {
        if (std::find(storage_devices.begin(), storage_devices.end(), id) == storage_devices.end()) {
          storage_devices.push_back(id);
        }
      }
    } else if (option == "--volume") {
      const std::string spec = value();
      const size_t at = spec.find('@');
      // Without an at sign, substr up to npos is the whole text. "lab@research" gives volume lab
      // of tenant research; "lab@" is refused for its empty tenant.
      const std::string name = spec.substr(0, at);
      const std::string tenant = at == std::string::npos ? "default-tenant" : spec.substr(at + 1);
      if (name.empty() || tenant.empty()) Fail("--volume needs NAME or NAME@TENANT");
      // Names have to be unique across tenants too: demo@a and demo@b do not go together.
      for (const auto& [known, unused] : volumes) {
        if (known == name) Fail("volume " + name + " given twice");
      }
      volumes.emplace_back(name, tenant);
    } else if (option == "--ec") {
      const std::string spec = value();
      const size_t plus = spec.find('+');
      if (volumes.empty()) Fail("--ec applies to the --volume before it");
      if (plus == std::string::npos) Fail("--ec needs K+M");
      const int64_t data = ParseNumber(option, spec.substr(0, plus));
      const int64_t code = ParseNumber(option, spec.substr(plus + 1));
      if (code < 1 || code > data || data > 64) Fail("--ec needs 1 <= M <= K <= 64");
      // Pads the earlier volumes with 0, 0, which stands for replicated files; giving --ec again
      // for the same volume overwrites its entry.
      volume_codes.resize(volumes.size());
      volume_codes.back() = {static_cast<int32_t>(data), static_cast<int32_t>(code)};
    } else if (option == "--seed") {
      seed = true;
    } else if (option == "--seed-names") {
      const std::string spec = value();
      const size_t equals = spec.find('=');
      if (equals == std::string::npos || equals == 0) Fail("--seed-names needs NAME=N");
      const std::string name = spec.substr(0, equals);
      // The name becomes one directory entry in the volume's root, so path separators and the two
      // special names are out.
      if (name.find('/') != std::string::npos || name == "." || name == "..") {
        Fail("--seed-names needs a NAME without '/'");
      }
      const int64_t count = ParseNumber(option, spec.substr(equals + 1));
      if (count < 0 || count > 10'000'000) Fail("--seed-names needs N from 0 to 10000000");
      seeded_directories.emplace_back(name, count);
    } else if (option == "--snapshot") {
      const std::string name = value();
      if (name.empty() || name.find('/') != std::string::npos) Fail("--snapshot needs a NAME without '/'");
      if (std::find(snapshots.begin(), snapshots.end(), name) != snapshots.end()) {
        Fail("snapshot " + name + " given twice");
      }
      snapshots.push_back(name);
    } else if (option == "--demo") {
      // Goes by the same duplicate rule as --volume, so --demo can be combined with other volumes
      // but not given twice. An --ec or --encrypt directly after it applies to projects/beta, the
      // last one added.
      for (const char* name : {"demo", "projects/alpha", "projects/beta"}) {
        for (const auto& [known, unused] : volumes) {
          if (known == name) Fail(std::string("volume ") + name + " given twice");
        }
        volumes.emplace_back(name, "demo-tenant");
      }
      seed = true;
      // "--snapshot seeded" given before --demo is kept as it is rather than reported as a
      // duplicate.
      if (std::find(snapshots.begin(), snapshots.end(), "seeded") == snapshots.end()) snapshots.push_back("seeded");
    } else if (option == "--control") {
      control_path = value();
      if (control_path.empty()) Fail("--control needs a path");
    } else {
      Fail("unknown option " + option);
    }
  }
  // The combinations are checked after the loop, so these options may come in any order on the
  // command line.
  if (seed && volumes.empty()) Fail("--seed needs a --volume");
  if (!snapshots.empty() && volumes.empty()) Fail("--snapshot needs a --volume");
  if (!seeded_directories.empty() && volumes.empty()) Fail("--seed-names needs a --volume");
  // --seed is enough, because it brings devices 1 to 3 when none is listed.
  if (!control_path.empty() && storage_devices.empty() && !seed) Fail("--control needs storage devices");
  if (tls_services && tls_mode == "none") Fail("--tls-services needs --tls authenticate or negotiate");
  // From here on both vectors run parallel to volumes and can be indexed by volume, also when --ec
  // or --encrypt was not given or came before a later --volume.
  volume_codes.resize(volumes.size());
  volume_encryption.resize(volumes.size());
  for (size_t i = 0; i < volumes.size(); ++i) {
    const int32_t stripes = volume_codes[i].first + volume_codes[i].second;
    // A 4+2 volume has 6 stripes and needs at least 6 devices, one for each; replicated volumes
    // have 0 stripes and pass.
    if (stripes > 0 && static_cast<int32_t>(storage_devices.size()) < stripes) {
      Fail("--ec of volume " + volumes[i].first + " needs " + std::to_string(stripes) + " storage devices");
    }
  }
  if (seed && storage_devices.empty()) storage_devices = {1, 2, 3};
  if (addresses.empty()) addresses.push_back("127.0.0.1");
  // Checked before any socket is opened or certificate made, so the doubles cannot end up
  // listening on an outside interface.
  for (const std::string& address : addresses) {
    if (!address.starts_with("127.")) Fail("only loopback addresses: " + address);
  }

  ServerOptions options{.addresses = addresses, .port = port, .ping_responder = ping};
  if (tls_mode != "none") {
    if (tls_dir.empty()) {
      // mkdtemp overwrites the X characters with the name it chose, so it needs a writable array
      // instead of a string literal.
      char pattern[] = "/tmp/velmora-testcluster-XXXXXX";
      if (::mkdtemp(pattern) == nullptr) Fail("cannot make a directory for the TLS material");
      tls_dir = pattern;
    }
    // Makes the parents as well and accepts a directory that is already there, such as the one
    // mkdtemp just made.
    std::filesystem::create_directories(tls_dir);
    // The certificate covers the addresses given, so the metadata service and the devices, which
    // listen on the same addresses, can use this material too.
    const TlsMaterial material = GenerateTlsMaterial("Velmora Test Cluster CA", addresses);
    material.WriteFiles(tls_dir);
    options.tls = TlsServerConfig{
        .mode = tls_mode == "authenticate" ? SecurityMode::kAuthenticate : SecurityMode::kNegotiate,
        .certificate_pem = material.server_certificate_pem,
        .private_key_pem = material.server_key_pem,
        .ca_pem = material.ca_certificate_pem,
        .require_client_certificate = client_certificate,
    };
  }
  // What the metadata service and the storage devices speak.
  const std::optional<TlsServerConfig> services_tls = tls_services ? options.tls : std::nullopt;

  // Signals are taken synchronously by the main thread below; block them
  // before the server's threads start so that they inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // sigwait below needs the signals blocked. One that arrives during set-up stays pending and ends
  // the program in order later; with the default action the process would die at once, without
  // destructors, and leave the control pipe behind.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The options are moved away here; services_tls has taken its copy above. The server is declared
  // before the services that get its address, so it is destroyed after them.
  RpcServer server(std::move(options));
  EchoService echo(&server);
  ResolverService resolver(&server);
  TimeSourceService time_source(&server);
  time_source.SetAnswerDelay(std::chrono::milliseconds(time_answer_delay_ms));
  MetricsSinkService metrics_sink(&server);
  for (const auto& [target, endpoints] : resolves) {
    std::vector<velmora::resolver::NetworkEndpoint> answer;
    for (const Endpoint& endpoint : endpoints) answer.push_back(MakeNetworkEndpoint(endpoint));
    resolver.SetEndpoints(target, std::move(answer));
  }
  // Stays null without storage devices. The uses below either loop over the device ids, which are
  // then empty, or run only for options that brought devices along.
  std::unique_ptr<StorageCluster> storage;
  if (!storage_devices.empty()) {
    storage = std::make_unique<StorageCluster>(
        StorageCluster::Options{.device_ids = storage_devices, .addresses = addresses, .tls = services_tls}, &resolver);
  }
  VolumeRegistryService volume_registry(&server);
  // A mounted client registers itself and deregisters at its end.
  DirectoryServiceRegistryService service_registry(&server);
  UserManagementService user_management(&server);
  std::unique_ptr<MetadataService> metadata;
  std::vector<std::string> volume_uuids;
  // All volumes live in one metadata service, made on the first round with that volume's uuid. The
  // uuids are collected in the order of volumes, since the seeding and the printout look them up
  // by index.
  for (size_t v = 0; v < volumes.size(); ++v) {
    const auto& [name, tenant] = volumes[v];
    const std::string uuid = NewVolumeUuid();
    volume_uuids.push_back(uuid);
    if (metadata == nullptr) {
      // Listens on the first address only, unlike the registry server and the storage devices,
      // which are given the whole list.
      metadata = std::make_unique<MetadataService>(
          uuid, &resolver, ServerOptions{.addresses = {addresses.front()}, .tls = services_tls});
      metadata->AttachRegistry(&volume_registry);
    }
    // The first volume replaces the one the service started with.
    MetadataVolume volume{.uuid = uuid, .name = name, .tenant = tenant};
    // A coded layout takes precedence over plain striping over the devices. A volume without
    // devices keeps an unset template.
    if (volume_codes[v].first > 0) {
      volume.file_template = MetadataFile::Coded(0, storage_devices, volume_codes[v].first, volume_codes[v].second);
    } else if (!storage_devices.empty()) {
      volume.file_template = MetadataFile::Striped(0, storage_devices);
    }
    // Encryption wraps the layout chosen above instead of replacing it, so a volume can be both
    // coded and encrypted. Without a layout it wraps one striped over device 1.
    if (volume_encryption[v].has_value()) {
      volume.file_template = MetadataFile::Encrypted(volume.file_template.value_or(MetadataFile::Striped(0, {1})),
                                                     *volume_encryption[v]);
    }
    metadata->AddVolume(std::move(volume));
  }
  // storage is not null here: --seed without devices has filled in 1 to 3 before the cluster was
  // made.
  if (seed) SeedDemoTree(*metadata, storage->store(), storage_devices);
  // These directories go into the first volume whatever was named after it. A count of 0 makes an
  // empty directory.
  for (const auto& [name, count] : seeded_directories) {
    const std::optional<int64_t> root = metadata->IdOfPath("", volume_uuids.front());
    if (!root) Fail("the first volume has no root");
    metadata->SeedDirectory(metadata->MakeDirectory(*root, name, 0755, volume_uuids.front()), count, "name-",
                            volume_uuids.front());
  }
  // After both kinds of seeding, so that the snapshots hold the seeded content.
  for (const std::string& name : snapshots) metadata->TakeSnapshot(name);
  // Nobody reads the request records of a standalone cluster, and a record
  // holds its request's data: every byte ever written would stay in memory
  // after its file was deleted.
  server.SetRecording(false);
  // A device and its server each keep records of their own, so both have to be switched off.
  for (const int64_t id : storage_devices) {
    storage->device(id).SetRecording(false);
    storage->device(id).server()->SetRecording(false);
  }
  if (metadata != nullptr) metadata->server().SetRecording(false);
  metrics_sink.SetNextPushInSeconds(metrics_interval);
  metrics_sink.SetRequestedMetrics(requested_metrics);
  server.SetKeepAlivePeriod(std::chrono::milliseconds(keep_alive_ms));
  // The responders exist only when the server was made with ping_responder, one for each endpoint.
  if (ping) {
    for (size_t i = 0; i < server.endpoints().size(); ++i) {
      server.ping(i).SetServiceStartTimeMs(service_start_ms);
    }
  }

  // Printed first because this is the address a client is given; the usage text refers to it by
  // that position.
  std::cout << "registry " << server.endpoint().ToString() << "\n";
  for (const Endpoint& endpoint : server.endpoints()) {
    std::cout << "listening on " << endpoint.ToString() << (ping ? " (TCP and UDP ping)" : "")
              << "\n";
  }
  for (const int64_t id : storage_devices) {
    std::cout << StorageDeviceTarget(id) << " on " << storage->endpoint(id).ToString() << "\n";
  }
  for (size_t i = 0; i < volumes.size(); ++i) {
    std::cout << "volume " << volumes[i].first << " uuid " << volume_uuids[i] << " tenant " << volumes[i].second
              << " at " << MetadataServiceTarget(volume_uuids[i]) << " on " << metadata->endpoint().ToString()
              << (seed && i == 0 ? " (seeded)" : "")
              << (volume_encryption[i].has_value()
                      ? " (encrypted, " + velmora::pbrpc::FileEncryptionMethod_Name(*volume_encryption[i]) + ")"
                      : "")
              << "\n";
    // Snapshots belong to the first volume and are listed right below its line.
    if (i == 0) {
      for (const std::string& name : snapshots) std::cout << "snapshot " << name << " of " << volumes[i].first << "\n";
    }
  }
  if (!tls_dir.empty()) {
    std::cout << "TLS " << tls_mode << (tls_services ? " on every endpoint" : "") << ", material in " << tls_dir
              << "\n";
  }
  // Output to a pipe or file is buffered, and the main thread is about to sleep in sigwait:
  // without the flush a script waiting for the addresses would see nothing.
  std::cout.flush();
  std::unique_ptr<DeviceControl> control;
  // Made once the cluster is complete, since a command can arrive as soon as the pipe exists. The
  // check on the options above makes sure that storage is not null.
  if (!control_path.empty()) {
    control = std::make_unique<DeviceControl>(control_path, storage.get(), storage_devices);
    std::cout << "control commands from " << control_path << "\n";
    std::cout.flush();
  }

  int signal_number = 0;
  // Takes the pending or next signal as an ordinary return, not in a handler, so the shutdown
  // below may use locks, streams and destructors freely.
  sigwait(&signals, &signal_number);
  // Ends the command thread and removes the pipe while the storage devices it works on still
  // exist.
  control.reset();
  // Counts the requests of the registry server; the metadata service and the storage devices have
  // servers of their own.
  std::cout << "stopping after " << server.request_count() << " requests\n";
  return 0;
}
