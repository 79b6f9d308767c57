// Credential loading: resolving, reading and testing certificate, key and CA files.
#include "config/credentials.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "config/peer_rules.hpp"
#include "config/routes.hpp"
#include "console/status.hpp"
#include "sys/password.hpp"
#include "sys/paths.hpp"
#include "sys/users.hpp"
#include "tls/keypair.hpp"
#include "tls/peer_policy.hpp"
#include "tls/ticket_file.hpp"

namespace ferri {

namespace {

// Fills a configuration's tunnels with the text behind their file names, and tests each
// certificate with its key. At a start, loadFiles sends each tunnel through a Loader, which keeps
// going after a problem, hands each one to a sink and may ask for pass phrases. A running daemon
// goes through ReloadFiles, which uses the reload helpers, returns at the first failure and
// prompts for nothing. Both paths share resolve and readWhole, and both write resolved names, PEM
// text and working pass phrases back into the Config. Verification settings must be normalised
// before they are compared, so both paths do that first.
constexpr std::string_view kSpace = " \t\r\n\v\f";
// Counts tests of one pair, not prompts: the first test uses the configured pass phrase, which
// leaves at most two prompts.
constexpr int kAttempts = 3;
// Certificate, key and CA files are small; a bigger file is a mistake, not a credential.
constexpr size_t kMaxFile = 16 * 1024 * 1024;

// Cuts white space from both ends. For " a.pem\n" the first kept index is 1 and the last is 5, so
// 5 - 1 + 1 = 5 characters remain.
std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(kSpace);
    // Blank input has no first kept character, and substr would throw on npos, so it leaves here
    // as an empty string.
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(kSpace) - b + 1));
}

// Trims, then lowers only A to Z whatever the locale, so " Required\n" becomes "required" and can
// be compared exactly.
std::string normalise(std::string_view s) {
    std::string out = trim(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return out;
}

// Relative names are taken from the configuration file's directory, not the working directory.
std::string resolve(const std::string& dir, std::string_view name) {
    std::string t = trim(name);
    // A blank name stays empty instead of turning into the directory itself, and an absolute path
    // ignores dir.
    if (t.empty() || t.front() == '/') return t;
    return JoinPath(dir, t);
}

// Only regular files are read: a FIFO or a device named by mistake would block or never end.
Result<std::string> readWhole(const std::string& path) {
    // O_NONBLOCK makes opening a FIFO without a writer return at once, so the type checks below
    // get their chance to refuse it. O_CLOEXEC keeps the descriptor out of programs started by
    // exec.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Err(SysError("open", path, errno));
    struct stat st;
    if (fstat(fd, &st) != 0) {
        // errno is copied before close, which may overwrite it. The read failure below does the
        // same.
        const int err = errno;
        close(fd);
        return Err(SysError("stat", path, err));
    }
    // A directory opens without error for reading, so it is caught here and given the usual EISDIR
    // error rather than the general message for other file types.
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
            // A signal that arrives before any data is no failure, so the read is simply repeated.
            if (errno == EINTR) continue;
            const int err = errno;
            close(fd);
            return Err(SysError("read", path, err));
        }
        if (n == 0) break;
        // The limit is tested on the bytes actually read, before they are appended, so a file that
        // grows meanwhile is caught too. Exactly 16777216 bytes pass and one more fails.
        if (text.size() + static_cast<size_t>(n) > kMaxFile) {
            close(fd);
            return Err(Error{"read " + path + ": file larger than 16 MiB"});
        }
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

// Printf-style texts for one side. The arguments are fixed by the callers: the two "required"
// texts take tunnel index, tunnel name and pair index, the two "read" texts take the resolved
// path, and loadFailed takes the certificate name as written. A changed text must keep its
// placeholders in that order.
struct SideText {
    const char* certRequired;
    const char* keyRequired;
    const char* certRead;
    const char* keyRead;
    const char* loadFailed;
};

// Values are matched to SideText's fields by position, so their order matters here and in kClient.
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

// A problem's error, naming where it lies: the original text first, then tunnel, side and file.
Error located(const Error& err, int i, const std::string& label, Side side, std::string_view what,
              const std::string& file) {
    // The system error number is carried over with the longer text, so code that tests it still
    // can. A blank file name would leave a gap in the sentence, hence the placeholder.
    const std::string shown = trim(file).empty() ? "(none named)" : file;
    return Error{fmt::format("{} (tunnel {} {}, {} side, {} {})", err.message, i, label, SideName(side), what, shown),
                 err.sys};
}

// Loads the files of one tunnel. Problems do not stop it: report passes each to the sink and sets
// failed_, which is never cleared, so the caller can run all steps and ask once at the end. The
// sink is held by reference and must outlive the Loader.
class Loader {
  public:
    Loader(const std::string& configPath, bool mono, const CredentialSink& sink, int i, std::string label)
        : dir_(DirPath(configPath)), mono_(mono), sink_(sink), i_(i), label_(std::move(label)) {}

    bool failed() const { return failed_; }

    void caRequired(Side side, const std::string& caFile) {
        report(side, caFile, "", std::nullopt, "The CA certificate is required to validate client certificates: %d:%s.",
               i_, label_);
    }

    // Reads both files and then tests them together, even if one of them could not be read, so a
    // single bad name can lead to more than one reported problem. On success p holds the resolved
    // names, the text and the pass phrase that opened the key.
    void pair(CertKeyPair& p, const SideText& msg, Side side, int j) {
        // Copied before file() replaces the names with resolved paths: the prompt and the final
        // load message show what the configuration says.
        const std::string certAsWritten = p.CertFile;
        const std::string keyAsWritten = p.KeyFile;
        file(p.CertFile, p.CertPem, msg.certRequired, msg.certRead, side, j, "certificate file");
        file(p.KeyFile, p.KeyPem, msg.keyRequired, msg.keyRead, side, j, "key file");

        // X509KeyPair gets a pointer to this, and its value decides below whether the key file or
        // the certificate file is named as the one at fault.
        KeyPairFault fault = KeyPairFault::Key;
        Result<KeyPair> kp = X509KeyPair(p.CertPem, p.KeyPem, p.Passphrase, &fault);
        // Only a wrong pass phrase leads to a prompt; any other error ends the loop at once, since
        // typing again could not cure it. With kAttempts at 3 the body runs for attempts 1 and 2.
        for (int attempt = 1; attempt < kAttempts && !kp && kp.error().message == kPasswordIncorrect; ++attempt) {
            // A failed prompt (no terminal, end of input) only costs this attempt its new pass phrase.
            auto answer = GetPassword(fmt::sprintf("Enter %s pass phrase: ", keyAsWritten), 2);
            if (!answer.error) p.Passphrase = std::move(answer.text);
            kp = X509KeyPair(p.CertPem, p.KeyPem, p.Passphrase, &fault);
        }
        if (!kp) {
            const bool key = fault == KeyPairFault::Key;
            const std::string& at = key ? p.KeyFile : p.CertFile;
            report(side, at, key ? "key file" : "certificate file", kp.error(), msg.loadFailed, certAsWritten);
        }
    }

    // Only files that were read and contain a certificate end up in datas. It can therefore be
    // shorter than names, and the two must not be matched by index; each item carries its own
    // resolved name.
    void caList(Side side, List<std::string>& names, List<CertItem>& datas) {
        datas.clear();
        for (auto& name : names) {
            name = resolve(dir_, name);
            auto text = readWhole(name);
            if (!text) {
                report(side, name, "CA file", text.error(), "Failed to read CA certificate file: %s.", name);
                continue;
            }
            // Readable text without a single certificate is a problem of its own. There is no
            // underlying error to attach, so only the message is reported.
            if (PemCertificates(*text).empty()) {
                report(side, name, "CA file", std::nullopt, "Falied to load CA certificate file: %s.", name);
                continue;
            }
            datas.push_back(CertItem{name, std::move(*text)});
        }
    }

    // CRL files, kept as PEM text (a DER file too): the hand-over file carries text only.
    void crlList(Side side, std::optional<List<std::string>>& names, std::optional<List<CertItem>>& datas) {
        // An absent list of names gives absent data, while a present but empty list gives an empty
        // list, so the two cases stay distinct.
        datas.reset();
        if (!names) return;
        datas.emplace();
        // A List can be null as well as empty; clear makes the fresh one an empty list.
        datas->clear();
        for (auto& name : *names) {
            name = resolve(dir_, name);
            auto text = readWhole(name);
            if (!text) {
                report(side, name, "CRL file", text.error(), "Failed to read CRL file: %s.", name);
                continue;
            }
            auto pem = CrlsAsPem(*text);
            if (!pem) {
                report(side, name, "CRL file", pem.error(), "Failed to read CRL file: %s.", name);
                continue;
            }
            datas->push_back(CertItem{name, std::move(*pem)});
        }
    }

  private:
    // Builds one CredentialProblem and hands it on at once. The message is formatted twice, once
    // following mono_ and once without colours, so a sink can choose either without stripping
    // anything.
    template <class... Args>
    void report(Side side, const std::string& at, std::string_view what, const std::optional<Error>& raw,
                std::string_view format, const Args&... args) {
        failed_ = true;
        CredentialProblem p{side,
                            at,
                            std::string(what),
                            FormatMessage(false, kWarn, mono_, format, args...),
                            FormatMessage(false, kWarn, true, format, args...),
                            std::nullopt,
                            raw};
        // err gets the text with tunnel, side and file added, while raw keeps the operation's own
        // error. Problems found without an error, such as a missing name, leave both empty.
        if (raw) p.err = located(*raw, i_, label_, side, what, at);
        sink_(p);
    }

    void file(std::string& name, std::string& pem, const char* required, const char* readFailed, Side side, int j,
              std::string_view what) {
        // A blank name is reported as a missing setting and pem is left as it was; trying to open
        // it would give a misleading read error.
        if (trim(name).empty()) {
            report(side, "", what, std::nullopt, required, i_, label_, j);
            return;
        }
        name = resolve(dir_, name);
        auto text = readWhole(name);
        if (!text) report(side, name, what, text.error(), readFailed, name);
        // After a failed read pem is emptied, so the pair test cannot run on text left from
        // before.
        pem = text ? std::move(*text) : std::string();
    }

    std::string dir_;
    bool mono_;
    const CredentialSink& sink_;
    int i_;
    std::string label_;
    bool failed_ = false;
};

// Compares exactly, so the setting must have been through normalise. An empty or other value gives
// false.
bool asksForClientCerts(const std::string& clientAuth) {
    return clientAuth == "any" || clientAuth == "optional" || clientAuth == "required";
}

// Reads one named file into pem; the error names the file as resolved.
Result<void> reloadFile(const std::string& dir, std::string& name, std::string& pem, const char* what) {
    if (trim(name).empty()) return Err(Error{fmt::format("no {} file named", what)});
    name = resolve(dir, name);
    auto text = readWhole(name);
    if (!text) return Err(text.error());
    pem = std::move(*text);
    return {};
}

// Tests with the configured pass phrase first. The earlier one is tried only if the key was
// refused for its pass phrase, an earlier entry exists and the two differ, since the same phrase
// would fail again. It is stored in p only once it has opened the key.
Result<void> reloadPair(const std::string& dir, CertKeyPair& p, const CertKeyPair* before) {
    if (auto r = reloadFile(dir, p.CertFile, p.CertPem, "certificate"); !r) return r;
    if (auto r = reloadFile(dir, p.KeyFile, p.KeyPem, "key"); !r) return r;
    auto kp = X509KeyPair(p.CertPem, p.KeyPem, p.Passphrase);
    if (!kp && kp.error().message == kPasswordIncorrect && before != nullptr && before->Passphrase != p.Passphrase) {
        kp = X509KeyPair(p.CertPem, p.KeyPem, before->Passphrase);
        if (kp) p.Passphrase = before->Passphrase;
    }
    if (!kp) return Err(Error{p.CertFile + ", " + p.KeyFile + ": " + kp.error().message, kp.error().sys});
    return {};
}

// Unlike Loader::crlList this stops at the first bad file, and datas then holds just the files
// before it.
Result<void> reloadCrls(const std::string& dir, std::optional<List<std::string>>& names,
                        std::optional<List<CertItem>>& datas) {
    datas.reset();
    if (!names) return {};
    datas.emplace();
    datas->clear();
    for (auto& name : *names) {
        name = resolve(dir, name);
        auto text = readWhole(name);
        if (!text) return Err(text.error());
        auto pem = CrlsAsPem(*text);
        if (!pem) return Err(Error{name + ": " + pem.error().message});
        datas->push_back(CertItem{name, std::move(*pem)});
    }
    return {};
}

// The first rule a tunnel's who-may-connect settings break, as an error naming tunnel and side.
std::optional<Error> peerRuleError(const Tunnel& t) {
    auto problems = PeerRuleProblems(t);
    if (problems.empty()) return std::nullopt;
    return Error{fmt::format("tunnel {} {} side: {}", Name(t), problems[0].side, problems[0].message)};
}

// Stops at the first file that cannot be read or has no certificate, leaving the earlier ones in
// datas.
Result<void> reloadCas(const std::string& dir, List<std::string>& names, List<CertItem>& datas) {
    datas.clear();
    for (auto& name : names) {
        name = resolve(dir, name);
        auto text = readWhole(name);
        if (!text) return Err(text.error());
        if (PemCertificates(*text).empty()) return Err(Error{name + ": no CA certificate in the file"});
        datas.push_back(CertItem{name, std::move(*text)});
    }
    return {};
}

}  // namespace

const char* SideName(Side side) { return side == Side::Listen ? "listen" : "connect"; }

// Runs every step whatever the earlier ones found, so one call reports all of the tunnel's file
// problems.
bool loadTunnelFiles(Tunnel& t, int i, const std::string& configPath, bool mono, const CredentialSink& sink) {
    Loader loader(configPath, mono, sink, i, Name(t));

    t.Listen.ClientAuth = normalise(t.Listen.ClientAuth);
    // Checking client certificates needs a CA to check against. With one listen pair, no CA file
    // and " Required" as the setting, normalise gives "required" and the problem is reported.
    if (!t.Listen.Certs.empty() && t.Listen.CACerts.empty() && asksForClientCerts(t.Listen.ClientAuth)) {
        loader.caRequired(Side::Listen, "");
    }
    t.Listen.ClientVerify = normalise(t.Listen.ClientVerify);
    t.Connect.ServerVerify = normalise(t.Connect.ServerVerify);

    for (size_t j = 0; j < t.Listen.Certs.size(); ++j) {
        loader.pair(t.Listen.Certs[j], kServer, Side::Listen, static_cast<int>(j));
    }
    loader.caList(Side::Listen, t.Listen.CACerts, t.Listen.CADatas);
    loader.crlList(Side::Listen, t.Listen.Crl, t.Listen.CrlDatas);

    // Without TLS on the connect side its file names are neither resolved nor read, so a bad name
    // there goes unreported.
    if (t.Connect.ConnectTLS) {
        for (size_t j = 0; j < t.Connect.Certs.size(); ++j) {
            loader.pair(t.Connect.Certs[j], kClient, Side::Connect, static_cast<int>(j));
        }
        loader.caList(Side::Connect, t.Connect.CACerts, t.Connect.CADatas);
        loader.crlList(Side::Connect, t.Connect.Crl, t.Connect.CrlDatas);
    }
    return !loader.failed();
}

// Works through cfg in place and may return with some tunnels completed and others not, so cfg is
// complete only when the result is a success.
Result<void> ReloadFiles(Config& cfg, const std::string& configPath, const Config& previous) {
    const std::string dir = configPath.empty() ? std::string() : DirPath(configPath);
    for (size_t n = 0; n < cfg.Tunnels.size(); ++n) {
        Tunnel& t = cfg.Tunnels[n];
        // Earlier entries are found by position, not by name. If previous has two tunnels, n = 2
        // gets null and its pairs have no earlier pass phrase to fall back on; earlier() does the
        // same for pair indexes.
        const Tunnel* before = n < previous.Tunnels.size() ? &previous.Tunnels[n] : nullptr;
        auto earlier = [](const List<CertKeyPair>* list, size_t j) {
            return list != nullptr && j < list->size() ? &(*list)[j] : nullptr;
        };
        t.Listen.ClientAuth = normalise(t.Listen.ClientAuth);
        t.Listen.ClientVerify = normalise(t.Listen.ClientVerify);
        t.Connect.ServerVerify = normalise(t.Connect.ServerVerify);
        if (!t.Listen.Certs.empty() && t.Listen.CACerts.empty() && asksForClientCerts(t.Listen.ClientAuth)) {
            return Err(Error{"tunnel " + Name(t) + ": the CA certificate is required to validate client certificates"});
        }
        for (size_t j = 0; j < t.Listen.Certs.size(); ++j) {
            if (auto r = reloadPair(dir, t.Listen.Certs[j], earlier(before ? &before->Listen.Certs : nullptr, j)); !r) {
                return r;
            }
        }
        if (auto r = reloadCas(dir, t.Listen.CACerts, t.Listen.CADatas); !r) return r;
        if (auto r = reloadCrls(dir, t.Listen.Crl, t.Listen.CrlDatas); !r) return r;
        // The rules are checked after the listen files but before the connect files, which settles
        // which error is returned when both are wrong.
        if (auto err = peerRuleError(t)) return Err(*err);
        if (t.Connect.ConnectTLS) {
            for (size_t j = 0; j < t.Connect.Certs.size(); ++j) {
                if (auto r = reloadPair(dir, t.Connect.Certs[j], earlier(before ? &before->Connect.Certs : nullptr, j));
                    !r) {
                    return r;
                }
            }
            if (auto r = reloadCas(dir, t.Connect.CACerts, t.Connect.CADatas); !r) return r;
            if (auto r = reloadCrls(dir, t.Connect.Crl, t.Connect.CrlDatas); !r) return r;
        }
    }
    return {};
}

namespace {

// Who will use the ticket keys: this process in the foreground, else the daemon it launches (a
// user that cannot be looked up ends the launch later, with its own message).
KeyFileReader ticketKeyReader(const Config& cfg, bool foreground) {
    // Each lookup that fails below also ends in Self(), so this function always has an answer and
    // never reports an error.
    if (foreground) return KeyFileReader::Self();
    std::string user = cfg.User;
    if (user.empty()) {
        auto current = CurrentUserName();
        if (!current) return KeyFileReader::Self();
        user = *current;
    }
    auto ids = GetUserIds(user, cfg.Group);
    if (!ids) return KeyFileReader::Self();
    return KeyFileReader{ids->first, ids->second};
}

}  // namespace

// Order matters: a tunnel's files come first, then its peer rules, then the routes across all
// tunnels, and the ticket keys last. Each stage ends the process on a problem, so later stages can
// rely on the earlier ones.
void loadFiles(Config& cfg, const std::string& configPath, bool mono, bool foreground) {
    // The message already has its colours. The located error goes along when there is one,
    // otherwise a null pointer.
    const CredentialSink warn = [mono](const CredentialProblem& p) {
        EmitStatus(false, kWarn, StatusLine(false, kWarn, mono, p.message, p.err ? &*p.err : nullptr));
    };
    for (size_t n = 0; n < cfg.Tunnels.size(); ++n) {
        if (!loadTunnelFiles(cfg.Tunnels[n], static_cast<int>(n), configPath, mono, warn)) {
            OutputError(true, kExitConfig, mono, "Failed read certiticate or private key files.");
        }
        for (const auto& p : PeerRuleProblems(cfg.Tunnels[n])) {
            const Error err{p.message};
            CheckError(
                &err, true, kExitConfig, mono,
                p.side == "listen" ? "Tunnel %s listen settings is invalid." : "Tunnel %s connect settings is invalid.",
                Name(cfg.Tunnels[n]));
        }
    }
    for (const auto& p : RouteProblems(cfg)) {
        const Error err{p.message};
        CheckError(&err, true, kExitConfig, mono, "Tunnel %s listen settings is invalid.", Name(cfg.Tunnels[p.tunnel]));
    }

    // The keys travel to the daemon in the hand-over file: the daemon may not be able to read the file.
    if (cfg.TicketKeys) {
        auto keys = LoadTicketKeyFile(cfg, configPath, foreground);
        // LoadTicketKeyFile has already resolved the name inside cfg, so the message shows the
        // full path.
        CheckError(ErrorOf(keys), true, kExitConfig, mono, "Failed to read session ticket key file: %s.",
                   *cfg.TicketKeys);
        // Two layers are opened here. CheckError has ended the process on an error, and the inner
        // optional is filled because cfg.TicketKeys is set.
        cfg.TicketKeyData = std::move(**keys);
    }
}

Result<std::optional<std::string>> LoadTicketKeyFile(Config& cfg, const std::string& configPath, bool foreground) {
    if (!cfg.TicketKeys) return std::optional<std::string>{};
    *cfg.TicketKeys = resolve(DirPath(configPath), *cfg.TicketKeys);
    auto keys = ReadTicketKeyFile(*cfg.TicketKeys, ticketKeyReader(cfg, foreground));
    if (!keys) return Err(keys.error());
    return std::optional<std::string>(std::move(*keys));
}

}  // namespace ferri
