// Credential loading: resolving, reading and testing certificate, key and CA files.
#include "config/credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "console/status.hpp"
#include "sys/password.hpp"
#include "sys/paths.hpp"
#include "tls/keypair.hpp"
#include "tls/ticket_file.hpp"

namespace ferri {

namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";
constexpr int kAttempts = 3;
// Certificate, key and CA files are small; a bigger file is a mistake, not a credential.
constexpr size_t kMaxFile = 16 * 1024 * 1024;

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

std::string normalise(std::string_view s) {
    std::string out = trim(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return out;
}

// Relative names are taken from the configuration file's directory, not the working directory.
std::string resolve(const std::string& dir, std::string_view name) {
    std::string t = trim(name);
    if (t.empty() || t.front() == '/') return t;
    return JoinPath(dir, t);
}

// Only regular files are read: a FIFO or a device named by mistake would block or never end.
Result<std::string> readWhole(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Err(SysError("open", path, errno));
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        return Err(SysError("stat", path, err));
    }
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        return Err(SysError("read", path, EISDIR));
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return Err(Error{"read " + path + ": not a regular file"});
    }
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            close(fd);
            return Err(SysError("read", path, err));
        }
        if (n == 0) break;
        if (text.size() + static_cast<size_t>(n) > kMaxFile) {
            close(fd);
            return Err(Error{"read " + path + ": file larger than 16 MiB"});
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

struct SideText {
    const char* certRequired;
    const char* keyRequired;
    const char* certRead;
    const char* keyRead;
    const char* loadFailed;
};

constexpr SideText kServer{
    "The server certificate file is required: %d:%s - %d.",
    "The server private file is required: %d:%s - %d.",
    "Failed to read server certificate file: %s.",
    "Failed to read server private key file: %s.",
    "Failed to load server certificate: %s.",
};
constexpr SideText kClient{
    "The client certificate file is required: %d:%s - %d.",
    "The client private file is required: %d:%s - %d.",
    "Failed to read client certificate file: %s.",
    "Failed to read client private key file: %s.",
    "Failed to load client certificate: %s.",
};

class Loader {
  public:
    Loader(const std::string& configPath, bool mono) : dir_(DirPath(configPath)), mono_(mono) {}

    bool failed() const { return failed_; }

    void caRequired(int i, const Tunnel& t) {
        OutputError(false, kWarn, mono_, "The CA certificate is required to validate client certificates: %d:%s.", i,
                    Name(t));
        failed_ = true;
    }

    void pair(CertKeyPair& p, const SideText& msg, int i, const std::string& label, int j) {
        const std::string certAsWritten = p.CertFile;
        const std::string keyAsWritten = p.KeyFile;
        file(p.CertFile, p.CertPem, msg.certRequired, msg.certRead, i, label, j);
        file(p.KeyFile, p.KeyPem, msg.keyRequired, msg.keyRead, i, label, j);

        Result<KeyPair> kp = X509KeyPair(p.CertPem, p.KeyPem, p.Passphrase);
        for (int attempt = 1; attempt < kAttempts && !kp && kp.error().message == kPasswordIncorrect; ++attempt) {
            // A failed prompt (no terminal, end of input) only costs this attempt its new pass phrase.
            auto answer = GetPassword(fmt::sprintf("Enter %s pass phrase: ", keyAsWritten), 2);
            if (!answer.error) p.Passphrase = std::move(answer.text);
            kp = X509KeyPair(p.CertPem, p.KeyPem, p.Passphrase);
        }
        if (CheckError(ErrorOf(kp), false, kWarn, mono_, msg.loadFailed, certAsWritten)) failed_ = true;
    }

    void caList(List<std::string>& names, List<CertItem>& datas) {
        datas.clear();
        for (auto& name : names) {
            name = resolve(dir_, name);
            auto text = readWhole(name);
            if (CheckError(ErrorOf(text), false, kWarn, mono_, "Failed to read CA certificate file: %s.", name)) {
                failed_ = true;
                continue;
            }
            if (PemCertificates(*text).empty()) {
                OutputError(false, kWarn, mono_, "Falied to load CA certificate file: %s.", name);
                failed_ = true;
                continue;
            }
            datas.push_back(CertItem{name, std::move(*text)});
        }
    }

  private:
    void file(std::string& name, std::string& pem, const char* required, const char* readFailed, int i,
              const std::string& label, int j) {
        if (trim(name).empty()) {
            OutputError(false, kWarn, mono_, required, i, label, j);
            failed_ = true;
            return;
        }
        name = resolve(dir_, name);
        auto text = readWhole(name);
        if (CheckError(ErrorOf(text), false, kWarn, mono_, readFailed, name)) failed_ = true;
        pem = text ? std::move(*text) : std::string();
    }

    std::string dir_;
    bool mono_;
    bool failed_ = false;
};

bool asksForClientCerts(const std::string& clientAuth) {
    return clientAuth == "any" || clientAuth == "optional" || clientAuth == "required";
}

}  // namespace

void loadFiles(Config& cfg, const std::string& configPath, bool mono) {
    Loader loader(configPath, mono);
    for (size_t n = 0; n < cfg.Tunnels.size(); ++n) {
        Tunnel& t = cfg.Tunnels[n];
        const int i = static_cast<int>(n);
        const std::string label = Name(t);

        t.Listen.ClientAuth = normalise(t.Listen.ClientAuth);
        if (!t.Listen.Certs.empty() && t.Listen.CACerts.empty() && asksForClientCerts(t.Listen.ClientAuth)) {
            loader.caRequired(i, t);
        }
        t.Listen.ClientVerify = normalise(t.Listen.ClientVerify);
        t.Connect.ServerVerify = normalise(t.Connect.ServerVerify);

        for (size_t j = 0; j < t.Listen.Certs.size(); ++j) {
            loader.pair(t.Listen.Certs[j], kServer, i, label, static_cast<int>(j));
        }
        loader.caList(t.Listen.CACerts, t.Listen.CADatas);

        if (t.Connect.ConnectTLS) {
            for (size_t j = 0; j < t.Connect.Certs.size(); ++j) {
                loader.pair(t.Connect.Certs[j], kClient, i, label, static_cast<int>(j));
            }
            loader.caList(t.Connect.CACerts, t.Connect.CADatas);
        }

        if (loader.failed()) OutputError(true, kExitConfig, mono, "Failed read certiticate or private key files.");
    }

    // The keys travel to the daemon in the hand-over file: the daemon may not be able to read the file.
    if (cfg.TicketKeys) {
        *cfg.TicketKeys = resolve(DirPath(configPath), *cfg.TicketKeys);
        auto keys = ReadTicketKeyFile(*cfg.TicketKeys);
        CheckError(ErrorOf(keys), true, kExitConfig, mono, "Failed to read session ticket key file: %s.",
                   *cfg.TicketKeys);
        cfg.TicketKeyData = std::move(*keys);
    }
}

}  // namespace ferri
