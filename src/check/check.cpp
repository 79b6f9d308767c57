// The --check run mode: everything a start would load and try, reported finding by finding,
// without starting a tunnel.
#include "check/check.hpp"

#include <fmt/format.h>

#include <ctime>

#include "check/certs.hpp"
#include "check/keys.hpp"
#include "check/probe.hpp"
#include "config/credentials.hpp"
#include "config/enums.hpp"
#include "config/preprocess.hpp"
#include "console/status.hpp"
#include "sys/paths.hpp"
#include "sys/users.hpp"
#include "tls/keypair.hpp"
#include "tls/settings.hpp"

namespace ferri {

namespace {

// Findings are status lines of their own: "ERROR:   " has the width of the other prefixes.
class Report {
  public:
    explicit Report(bool mono) : mono_(mono) {}

    // A finding about side of tunnel i: subject names the file or endpoint, detail what is wrong.
    void error(int i, const std::string& label, std::string_view side, const std::string& subject,
               const std::string& detail) {
        ++errors_;
        write(true, tunnelFormat(), i, label, side, subject, detail);
    }
    void warning(int i, const std::string& label, std::string_view side, const std::string& subject,
                 const std::string& detail) {
        ++warnings_;
        write(false, tunnelFormat(), i, label, side, subject, detail);
    }
    // A finding outside any tunnel.
    void error(const std::string& subject, const std::string& detail) {
        ++errors_;
        write(true, "%s: %s", subject, detail);
    }
    void warning(const std::string& subject, const std::string& detail) {
        ++warnings_;
        write(false, "%s: %s", subject, detail);
    }

    int errors() const { return errors_; }
    int warnings() const { return warnings_; }

  private:
    static const char* tunnelFormat() { return "Tunnel %d %s, %s side, %s: %s"; }

    template <class... Args>
    void write(bool isError, const char* format, const Args&... args) {
        // A detail ends with its own full stop or gets one.
        std::string line;
        if (!isError) {
            std::string message = FormatMessage(false, kWarn, mono_, format, args...);
            line = StatusLine(false, kWarn, mono_, stop(message), nullptr);
        } else if (mono_) {
            line = "ERROR:   " + stop(FormatMessage(false, kWarn, true, format, args...)) + "\n";
        } else {
            const std::string f = PrintfFormat(ColourFormat(format, "38;5;9"));
            line = "\033[38;5;124;1mERROR:   \033[0;38;5;9m" + stop(fmt::sprintf(f, args...)) + "\033[0m\n";
        }
        WriteErr(line);
    }

    static std::string stop(std::string s) {
        // Colour codes may follow the last character of the text.
        std::string bare = s;
        while (!bare.empty() && bare.back() == 'm') {
            const auto esc = bare.rfind('\033');
            if (esc == std::string::npos) break;
            bare.erase(esc);
        }
        if (!bare.empty() && bare.back() != '.') s += '.';
        return s;
    }

    bool mono_;
    int errors_ = 0;
    int warnings_ = 0;
};

std::string subjectOf(const CredentialProblem& p) {
    if (p.what.empty()) return "client certificates";
    if (p.file.empty()) return p.what + " (none named)";
    return p.what + " " + p.file;
}

// A slip of a known key leaves a setting at its default while the operator believes it set: an error.
void checkKeys(Report& r, const Config& cfg, const std::string& configPath) {
    auto abs = AbsPath(configPath);
    if (!abs) return;
    auto text = ReadConfigText(*abs);
    if (!text) return;
    auto source = PreprocessSource(*text, *abs);
    if (!source) return;
    for (const auto& w : ScanKeys(source->text)) {
        const std::string detail = SlipDetail(w);
        const std::string subject = "key " + w.path + " at " + source->map.Describe(w.offset);
        if (w.tunnel >= 0 && static_cast<size_t>(w.tunnel) < cfg.Tunnels.size()) {
            const Tunnel& t = cfg.Tunnels[static_cast<size_t>(w.tunnel)];
            const bool connect = w.path.find(".connect") != std::string::npos;
            const bool listen = w.path.find(".listen") != std::string::npos;
            if (connect || listen) {
                r.error(w.tunnel, Name(t), connect ? "connect" : "listen", subject, detail);
            } else {
                r.error("Tunnel " + std::to_string(w.tunnel) + " " + Name(t), subject + ": " + detail);
            }
        } else {
            r.error("Configuration " + configPath, subject + ": " + detail);
        }
    }
}

void checkCertificate(Report& r, int i, const std::string& label, std::string_view side, const CertKeyPair& p) {
    auto certs = PemCertificates(p.CertPem);
    if (certs.empty()) return;  // loading has reported it
    const Validity v = ValidityAt(certs.front().get(), std::time(nullptr), kExpiryWarningDays);
    const std::string subject = "certificate file " + p.CertFile;
    switch (v.kind) {
        case Validity::Valid:
            break;
        case Validity::NotYetValid:
            r.error(i, label, side, subject, "the certificate is not valid before " + v.notBefore);
            break;
        case Validity::Expired:
            r.error(i, label, side, subject, "the certificate expired " + v.notAfter);
            break;
        case Validity::ExpiresSoon:
            r.warning(i, label, side, subject,
                      fmt::format("the certificate expires in {} days, {}", v.daysLeft, v.notAfter));
            break;
    }
}

bool sameListener(const TCPListen& l, const TCPConnect& c) {
    if (l.Port != c.Port) return false;
    if (l.Addr == c.Addr || l.Addr.empty() || l.Addr == "0.0.0.0" || l.Addr == "::") return true;
    return false;
}

// A backend that is one of this configuration's own listeners (tunnels in a chain) has to present
// a certificate for the name the connect side asks for.
void checkChainedNames(Report& r, const Config& cfg, size_t n) {
    const Tunnel& t = cfg.Tunnels[n];
    const TCPConnect& c = t.Connect;
    if (!c.ConnectTLS || c.ServerVerify == "skip") return;
    const std::string& name = c.ServerName.empty() ? c.Addr : c.ServerName;
    if (name.empty()) return;
    for (size_t k = 0; k < cfg.Tunnels.size(); ++k) {
        const TCPListen& l = cfg.Tunnels[k].Listen;
        if (k == n || l.Certs.empty() || !sameListener(l, c)) continue;
        bool covered = false;
        std::string files;
        for (const auto& p : l.Certs) {
            auto certs = PemCertificates(p.CertPem);
            if (!certs.empty() && CoversName(certs.front().get(), name)) covered = true;
            files += (files.empty() ? "" : ", ") + p.CertFile;
        }
        if (!covered) {
            r.error(static_cast<int>(k), Name(cfg.Tunnels[k]), "listen", "certificate file " + files,
                    fmt::format("no certificate covers the name \"{}\" that tunnel {} asks for", name, n));
        }
    }
}

void checkCustom(Report& r, int i, const std::string& label, std::string_view side, const std::string& custom,
                 const std::string& configPath) {
    TlsSettings settings;
    if (auto err = applyCustom(custom, settings)) {
        r.error(i, label, side, "\"custom\" in " + configPath, err->message);
    }
    for (const auto& item : ItemsWithoutColon(custom)) {
        r.error(i, label, side, "\"custom\" in " + configPath,
                fmt::format("item {} (at character {}) has no \":\" and would be ignored", item.item, item.offset));
    }
}

}  // namespace

void runCheck(Config& cfg, const std::string& configPath, bool mono, std::chrono::milliseconds dialLimit) {
    Report r(mono);
    checkKeys(r, cfg, configPath);

    // Files first, so that every pass phrase is asked for before the network is tried.
    std::vector<bool> connectLoaded(cfg.Tunnels.size(), true);
    for (size_t n = 0; n < cfg.Tunnels.size(); ++n) {
        Tunnel& t = cfg.Tunnels[n];
        const int i = static_cast<int>(n);
        const std::string label = Name(t);
        for (const auto& p : InvalidEnumValues(t)) {
            r.error(i, label, p.side, "\"" + p.key + "\" in " + configPath,
                    p.plainlyMeant
                        ? fmt::format("\"{}\" is none of {} but looks like one of them, so a start refuses it", p.value,
                                      p.accepted)
                        : fmt::format("\"{}\" is none of {}; {}", p.value, p.accepted, p.effect));
        }
        const CredentialSink sink = [&](const CredentialProblem& p) {
            std::string detail = p.plain;
            if (p.raw) detail += " " + p.raw->message;
            r.error(i, label, SideName(p.side), subjectOf(p), detail);
            if (p.side == Side::Connect) connectLoaded[n] = false;
        };
        loadTunnelFiles(t, i, configPath, mono, sink);
    }

    for (size_t n = 0; n < cfg.Tunnels.size(); ++n) {
        const Tunnel& t = cfg.Tunnels[n];
        const int i = static_cast<int>(n);
        const std::string label = Name(t);
        for (const auto& p : t.Listen.Certs) checkCertificate(r, i, label, "listen", p);
        if (t.Connect.ConnectTLS) {
            for (const auto& p : t.Connect.Certs) checkCertificate(r, i, label, "connect", p);
        }
        checkChainedNames(r, cfg, n);
        if (!t.Listen.Certs.empty()) checkCustom(r, i, label, "listen", t.Listen.Custom, configPath);
        if (t.Connect.ConnectTLS) checkCustom(r, i, label, "connect", t.Connect.Custom, configPath);

        if (auto err = TryBind(t.Listen)) {
            r.error(i, label, "listen", "endpoint " + Endpoint(t.Listen.Addr, t.Listen.Port), err->message);
        }
        // A dial with credentials that did not load would only repeat their errors.
        if (connectLoaded[n]) {
            if (auto err = TestDial(t, DialBudget(t.Connect, dialLimit))) {
                r.error(i, label, "connect", "backend " + Endpoint(t.Connect.Addr, t.Connect.Port),
                        "test dial failed: " + err->message);
            }
        }
    }

    std::string user = cfg.User;
    if (user.empty()) {
        auto current = CurrentUserName();
        if (current) {
            user = *current;
        } else {
            r.error("User", "the current user cannot be determined: " + current.error().message);
        }
    }
    if (!user.empty()) {
        auto ids = GetUserIds(user, cfg.Group);
        if (!ids) r.error("User " + user, ids.error().message);
    }

    const int tunnels = static_cast<int>(cfg.Tunnels.size());
    if (r.errors() > 0) {
        OutputError(true, kExitCheckFailed, mono, "Check of %s failed: %d tunnels, %d errors, %d warnings.", configPath,
                    tunnels, r.errors(), r.warnings());
    }
    OutputError(false, kExitOk, mono, "Check of %s passed: %d tunnels, %d errors, %d warnings.", configPath, tunnels,
                r.errors(), r.warnings());
}

}  // namespace ferri
