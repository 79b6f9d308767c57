// The --check run mode: everything a start would load and try, reported finding by finding,
// without starting a tunnel.
#include "check/check.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "check/certs.hpp"
#include "check/keys.hpp"
#include "check/probe.hpp"
#include "config/credentials.hpp"
#include "config/endpoint.hpp"
#include "config/enums.hpp"
#include "config/json_codec.hpp"
#include "config/peer_rules.hpp"
#include "config/preprocess.hpp"
#include "config/routes.hpp"
#include "console/status.hpp"
#include "sys/paths.hpp"
#include "sys/users.hpp"
#include "tls/contexts.hpp"
#include "tls/keypair.hpp"
#include "tls/peer_policy.hpp"
#include "tls/settings.hpp"

namespace ferri {

namespace {

// Findings are status lines of their own: "ERROR:   " has the width of the other prefixes.
class Report {
  public:
    // mono picks plain text over terminal colours for each line written.
    explicit Report(bool mono) : mono_(mono) {}

    // A finding about side of tunnel i: subject names the file or endpoint, detail what is wrong.
    void error(int i, const std::string& label, std::string_view side, const std::string& subject,
               const std::string& detail) {
        // Every counted finding passes through one of the four error and warning methods, so the
        // totals in runCheck()'s closing message, and with them the result of the check, match the
        // lines printed.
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
    // Something worth knowing that is no fault: not counted.
    void note(int i, const std::string& label, std::string_view side, const std::string& subject,
              const std::string& detail) {
        // A note is written directly instead of through write(), which knows only errors and
        // warnings.
        const std::string text = stop(fmt::sprintf(tunnelFormat(), i, label, std::string(side), subject, detail));
        WriteErr(mono_ ? "NOTE:    " + text + "\n" : "\033[38;5;33;1mNOTE:    \033[0;38;5;39m" + text + "\033[0m\n");
    }
    void note(const std::string& subject, const std::string& detail) {
        const std::string text = stop(subject + ": " + detail);
        WriteErr(mono_ ? "NOTE:    " + text + "\n" : "\033[38;5;33;1mNOTE:    \033[0;38;5;39m" + text + "\033[0m\n");
    }

    // runCheck() reads this total after the last check; anything above 0 fails the run, while
    // warnings do not.
    int errors() const { return errors_; }
    int warnings() const { return warnings_; }

  private:
    // The order of the conversions is a contract with the callers above: number, label, side,
    // subject, detail. Swapping two strings would still compile and print a wrong sentence.
    static const char* tunnelFormat() { return "Tunnel %d %s, %s side, %s: %s"; }

    template <class... Args>
    void write(bool isError, const char* format, const Args&... args) {
        // A detail ends with its own full stop or gets one.
        std::string line;
        // Warnings get their prefix from StatusLine. Errors build the line themselves, once plain
        // and once with colour codes, because their "ERROR:   " prefix is put on here.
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
        // Works on a copy, taking colour codes off its end until real text shows. For
        // "gone\033[0m" the copy becomes "gone", which lacks a full stop, so s becomes
        // "gone\033[0m.". A text that ends in the letter m and has no escape leaves the loop at
        // the break.
        while (!bare.empty() && bare.back() == 'm') {
            const auto esc = bare.rfind('\033');
            if (esc == std::string::npos) break;
            bare.erase(esc);
        }
        // Only the copy is tested, while the full stop goes to the end of s, behind any closing
        // colour code. Empty text stays empty.
        if (!bare.empty() && bare.back() != '.') s += '.';
        return s;
    }

    bool mono_;
    int errors_ = 0;
    int warnings_ = 0;
};

// Names what a credential finding is about, from the most general to the most exact: a fixed
// phrase when the problem names nothing, the kind of file when no file was given, otherwise the
// kind and the path.
std::string subjectOf(const CredentialProblem& p) {
    if (p.what.empty()) return "client certificates";
    if (p.file.empty()) return p.what + " (none named)";
    return p.what + " " + p.file;
}

// A slip of a known key leaves a setting at its default while the operator believes it set: an error.
void checkKeys(Report& r, const Config& cfg, const std::string& configPath, const std::optional<Preprocessed>& source) {
    // Without the text of the file there are no keys to scan, and the other checks still run.
    if (!source) return;
    for (const auto& w : ScanKeys(source->text)) {
        const std::string detail = SlipDetail(w);
        const std::string subject = "key " + w.path + " at " + source->map.Describe(w.offset);
        // The index comes from the text of the file and cfg from decoding it, so it is checked
        // before use. A negative index belongs to a key outside the tunnels and ends up in the
        // last branch.
        if (w.tunnel >= 0 && static_cast<size_t>(w.tunnel) < cfg.Tunnels.size()) {
            const Tunnel& t = cfg.Tunnels[static_cast<size_t>(w.tunnel)];
            // The side is read from the key's path: one containing ".listen" is reported at the
            // listen side. A tunnel key with neither part has no side to name, so it uses the form
            // of error() without one.
            const bool connect = w.path.find(".connect") != std::string::npos;
            const bool listen = w.path.find(".listen") != std::string::npos;
            if (connect || listen) {
                r.error(w.tunnel, LogLabel(t), connect ? "connect" : "listen", subject, detail);
            } else {
                r.error("Tunnel " + std::to_string(w.tunnel) + " " + LogLabel(t), subject + ": " + detail);
            }
        } else {
            r.error("Configuration " + configPath, subject + ": " + detail);
        }
    }
}

void checkCertificate(Report& r, int i, const std::string& label, std::string_view side, const CertKeyPair& p) {
    auto certs = PemCertificates(p.CertPem);
    if (certs.empty()) return;  // loading has reported it
    // Only the first certificate of the file is judged, the one presented as the server's or
    // client's own; intermediates after it are not looked at.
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

// A CRL past its next update fails every handshake it is needed for; one close to it soon will.
void checkCrls(Report& r, int i, const std::string& label, std::string_view side,
               const std::optional<List<CertItem>>& crls) {
    if (!crls) return;
    // A separate limit from kExpiryWarningDays used for certificates. A list whose next update is
    // 3 days away gives a warning, one 10 days away gives nothing.
    constexpr int kCrlWarningDays = 7;
    for (const auto& item : *crls) {
        auto parsed = ParseCrls(item.CertPem);
        if (!parsed) continue;  // loading has reported it
        // One file may hold several lists, and each gets its own finding. The stack stays owned by
        // parsed, and the list taken from it is only borrowed for the call.
        for (int k = 0; k < sk_X509_CRL_num(parsed->get()); ++k) {
            const Validity v = CrlValidityAt(sk_X509_CRL_value(parsed->get(), k), std::time(nullptr), kCrlWarningDays);
            const std::string subject = "CRL file " + item.CertFile;
            if (v.kind == Validity::Expired) {
                r.error(i, label, side, subject,
                        "the list's next update " + v.notAfter +
                            " has passed: every certificate it covers is refused until a newer list is loaded");
            } else if (v.kind == Validity::ExpiresSoon) {
                r.warning(i, label, side, subject,
                          fmt::format("the list's next update is in {} days, {}; load a newer list before then",
                                      v.daysLeft, v.notAfter));
            }
        }
    }
}

bool sameListener(const TCPListen& l, const TCPConnect& c) {
    if (l.Addr.starts_with("unix:") || c.Addr.starts_with("unix:")) return l.Addr == c.Addr;
    if (l.Port != c.Port) return false;
    if (l.Addr == c.Addr || l.Addr.empty() || l.Addr == "0.0.0.0" || l.Addr == "::") return true;
    return false;
}

// A backend that is one of this configuration's own listeners (tunnels in a chain) has to present
// a certificate for the name the connect side asks for.
void checkChainedNames(Report& r, const Config& cfg, size_t n) {
    const Tunnel& t = cfg.Tunnels[n];
    const TCPConnect& c = t.Connect;
    // Where the connect side uses no TLS or does not verify the server, no name is compared in the
    // handshake, so there is nothing to check.
    if (!c.ConnectTLS || c.ServerVerify == "skip") return;
    // The name is the configured one, or else the address dialled. A Unix path is no name, so such
    // a backend without a configured name leaves this empty and is skipped below.
    const std::string& name = c.ServerName.empty() && !c.Addr.starts_with("unix:") ? c.Addr : c.ServerName;
    if (name.empty()) return;
    for (size_t k = 0; k < cfg.Tunnels.size(); ++k) {
        const TCPListen& l = cfg.Tunnels[k].Listen;
        // Skips the tunnel itself, listeners without certificates and those this tunnel does not
        // connect to. More than one listener can match, and each is judged alone.
        if (k == n || l.Certs.empty() || !sameListener(l, c)) continue;
        bool covered = false;
        std::string files;
        for (const auto& p : l.Certs) {
            auto certs = PemCertificates(p.CertPem);
            // One covering certificate is enough for the listener. As in checkCertificate(), only
            // the first of each file counts.
            if (!certs.empty() && CoversName(certs.front().get(), name)) covered = true;
            files += (files.empty() ? "" : ", ") + p.CertFile;
        }
        if (!covered) {
            // The finding goes to tunnel k, whose certificate would have to change, and names
            // tunnel n as the one that asks.
            r.error(static_cast<int>(k), LogLabel(cfg.Tunnels[k]), "listen", "certificate file " + files,
                    fmt::format("no certificate covers the name \"{}\" that tunnel {} asks for", name, n));
        }
    }
}

// Where each value of the configuration file was written, for findings about a value.
ValuePlaces placesOf(const std::optional<Preprocessed>& source) {
    ValuePlaces places;
    if (!source) return places;
    // The file is decoded a second time only to record places; the decoded values are thrown away.
    // The result is ignored because places may be incomplete, and a finding then names just the
    // file.
    Config scratch;
    (void)DecodeConfig(source->text, scratch, false, &source->map, &places);
    return places;
}

// Whether the user (uid, with gid and the supplementary groups) may read path: search permission
// on every directory above it and read permission on the file, by the mode bits.
bool readableBy(const std::string& path, uid_t uid, const std::vector<gid_t>& groups) {
    if (uid == 0) return true;
    // Follows the kernel's order: the first class that fits decides alone. An owner whose own bit
    // is off is refused even when everyone else may read. With mode 0640, a user who is not the
    // owner but is in the file's group passes by the group bit, and others are refused.
    auto allowed = [&](const struct stat& st, mode_t ownerBit, mode_t groupBit, mode_t otherBit) {
        if (st.st_uid == uid) return (st.st_mode & ownerBit) != 0;
        if (std::find(groups.begin(), groups.end(), st.st_gid) != groups.end()) return (st.st_mode & groupBit) != 0;
        return (st.st_mode & otherBit) != 0;
    };
    auto abs = AbsPath(path);
    if (!abs) return false;
    struct stat st {};
    // The file itself needs the read bit; the same st is then reused for each directory above it.
    // stat follows symbolic links, so the target's mode is what counts.
    if (::stat(abs->c_str(), &st) != 0 || !allowed(st, S_IRUSR, S_IRGRP, S_IROTH)) return false;
    for (std::string dir = DirPath(*abs);; dir = DirPath(dir)) {
        if (::stat(dir.c_str(), &st) != 0 || !allowed(st, S_IXUSR, S_IXGRP, S_IXOTH)) return false;
        // The stop comes after the test, so the topmost directory is checked as well. For
        // /etc/ferri/a.pem the loop looks at /etc/ferri, /etc and /. The other two conditions keep
        // it from running on when there is no further parent.
        if (dir == "/" || dir.empty() || dir == ".") break;
    }
    return true;
}

// Run as root for a daemon that runs as another user: the files a reload reads again must be
// readable by that user.
void checkReloadReadable(Report& r, const Config& cfg, const std::string& configPath, const std::string& user,
                         uid_t uid, gid_t gid) {
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // A negative result means that 64 entries were too few, and count then holds the number
    // needed, so the second call fits. The resize below cuts the list to the entries filled in, so
    // that unused zeros are not taken for group 0.
    if (getgrouplist(user.c_str(), gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        getgrouplist(user.c_str(), gid, groups.data(), &count);
    }
    groups.resize(static_cast<size_t>(std::max(count, 0)));
    groups.push_back(gid);
    const auto detail = [&](const std::string& file) {
        return fmt::format("a reload by the daemon will not be able to read {} as user {}", file, user);
    };
    if (!readableBy(configPath, uid, groups)) r.warning("Configuration " + configPath, detail(configPath));
    if (cfg.TicketKeys) {
        std::string file = *cfg.TicketKeys;
        // A relative name is taken from the configuration file's directory, not from the current
        // one: "keys" next to /etc/ferri/c.json becomes /etc/ferri/keys.
        if (!file.starts_with("/")) {
            if (auto abs = AbsPath(configPath)) file = JoinPath(DirPath(*abs), file);
        }
        if (!readableBy(file, uid, groups)) r.warning("Ticket-key file " + file, detail(file));
    }
    for (size_t n = 0; n < cfg.Tunnels.size(); ++n) {
        const Tunnel& t = cfg.Tunnels[n];
        const int i = static_cast<int>(n);
        // Shared by both sides of a tunnel. Empty names are passed over, as there is no file to
        // test. Each unreadable file is a warning and not an error, since it concerns a later
        // reload.
        const auto side = [&](std::string_view name, const List<CertKeyPair>& certs, const List<std::string>& cas) {
            for (const auto& p : certs) {
                if (!p.CertFile.empty() && !readableBy(p.CertFile, uid, groups)) {
                    r.warning(i, LogLabel(t), name, "certificate file " + p.CertFile, detail(p.CertFile));
                }
                if (!p.KeyFile.empty() && !readableBy(p.KeyFile, uid, groups)) {
                    r.warning(i, LogLabel(t), name, "key file " + p.KeyFile, detail(p.KeyFile));
                }
            }
            for (const auto& ca : cas) {
                if (!ca.empty() && !readableBy(ca, uid, groups)) {
                    r.warning(i, LogLabel(t), name, "CA file " + ca, detail(ca));
                }
            }
        };
        side("listen", t.Listen.Certs, t.Listen.CACerts);
        // Credentials on a connect side without TLS are left out here, as in the later checks.
        if (t.Connect.ConnectTLS) side("connect", t.Connect.Certs, t.Connect.CACerts);
    }
}

// A listen or metrics endpoint that cannot be bound because a running ferrimond holds it: the
// check of a change to a running service, not a fault.
std::optional<int> heldByFerrimond(const Error& err, int32_t port) {
    // Only an address in use can mean that a running instance holds the port; any other bind error
    // goes back to the caller as a real one.
    if (err.sys != EADDRINUSE) return std::nullopt;
    return FerrimondListeningOn(port);
}

void checkMetrics(Report& r, const Config& cfg, const std::string& configPath) {
    if (!cfg.Metrics) return;
    const std::string subject = "Metrics endpoint " + *cfg.Metrics;
    auto ep = ParseEndpointText(*cfg.Metrics);
    // Without a parsed host and port there is nothing to bind, so the check ends with this one
    // error.
    if (!ep) {
        r.error(subject, "\"metrics\" in " + configPath + " is invalid: " + ep.error().message);
        return;
    }
    if (auto err = TryBindEndpoint(ep->host, ep->port)) {
        // The same bind failure is a note when a running ferrimond holds the port and an error
        // otherwise, so checking a changed file beside the live service does not fail for this
        // alone.
        if (auto pid = heldByFerrimond(*err, ep->port)) {
            r.note(subject,
                   fmt::format("held by a running ferrimond (pid {}); it cannot be bound while that runs", *pid));
        } else {
            r.error(subject, err->message);
        }
    }
}

void checkCustom(Report& r, int i, const std::string& label, std::string_view side, const std::string& custom,
                 const std::string& configPath) {
    TlsSettings settings;
    // The settings are parsed into a local and dropped; only the error matters.
    if (auto err = applyCustom(custom, settings)) {
        r.error(i, label, side, "\"custom\" in " + configPath, err->message);
    }
    // Looked for even when parsing succeeded, since an item without a colon would be ignored
    // without an error. Each one is an error, as it has no effect on the settings.
    for (const auto& item : ItemsWithoutColon(custom)) {
        r.error(i, label, side, "\"custom\" in " + configPath,
                fmt::format("item {} (at character {}) has no \":\" and would be ignored", item.item, item.offset));
    }
}

}  // namespace

void runCheck(Config& cfg, const std::string& configPath, bool mono, std::chrono::milliseconds dialLimit) {
    Report r(mono);
    // The file as written, read once for the positions of keys and values.
    const auto source = ReadPreprocessed(configPath);
    // Runs on the raw text, where misspelt keys can still be seen together with their positions.
    checkKeys(r, cfg, configPath, source);
    const ValuePlaces places = placesOf(source);

    // Files first, so that every pass phrase is asked for before the network is tried.
    std::vector<bool> connectLoaded(cfg.Tunnels.size(), true);
    // First of two passes. Every tunnel's files have to be loaded before the second begins,
    // because checkChainedNames() looks at the certificates of the other tunnels too. For the same
    // reason cfg is not const: loading works on the tunnels in place.
    for (size_t n = 0; n < cfg.Tunnels.size(); ++n) {
        Tunnel& t = cfg.Tunnels[n];
        const int i = static_cast<int>(n);
        const std::string label = LogLabel(t);
        // A key of this tunnel, where it was written (the file when its place is not known).
        const auto keyAt = [&](const std::string& side, const std::string& key) {
            // The lookup key has to be spelt as the decoder recorded it, for example
            // tunnels[0].listen.custom.
            const auto at = places.find(fmt::format("tunnels[{}].{}.{}", i, side, key));
            return "\"" + key + "\"" + (at != places.end() ? " at " + at->second : " in " + configPath);
        };
        for (const auto& p : InvalidEnumValues(t)) {
            // Both cases are errors and differ in what they tell: a value close to an accepted one
            // makes a start refuse the file, while for any other the effect it would have is
            // described.
            r.error(i, label, p.side, keyAt(p.side, p.key),
                    p.plainlyMeant
                        ? fmt::format("\"{}\" is none of {} but looks like one of them, so a start refuses it", p.value,
                                      p.accepted)
                        : fmt::format("\"{}\" is none of {}; {}", p.value, p.accepted, p.effect));
        }
        // Called for each credential problem while files load, so one run can report several
        // instead of stopping at the first. The raw error, where there is one, is added behind the
        // plain explanation.
        const CredentialSink sink = [&](const CredentialProblem& p) {
            std::string detail = p.plain;
            if (p.raw) detail += " " + p.raw->message;
            r.error(i, label, SideName(p.side), subjectOf(p), detail);
            // Only a problem on the connect side rules out the test dial later on; a broken listen
            // certificate does not keep the backend from being tried.
            if (p.side == Side::Connect) connectLoaded[n] = false;
        };
        loadTunnelFiles(t, i, configPath, mono, sink);
        for (const auto& p : PeerRuleProblems(t)) r.error(i, label, p.side, keyAt(p.side, p.key), p.message);
    }
    // Tunnels sharing a listen endpoint, each problem at the later tunnel of the pair.
    for (const auto& p : RouteProblems(cfg)) {
        // Route problems concern pairs of tunnels, so they are looked for once over the whole
        // configuration, outside the loop. The place is looked up as in keyAt, which exists only
        // inside that loop.
        const int i = static_cast<int>(p.tunnel);
        const auto at = places.find(fmt::format("tunnels[{}].listen.{}", i, p.key));
        r.error(i, Name(cfg.Tunnels[p.tunnel]), "listen",
                "\"" + p.key + "\"" + (at != places.end() ? " at " + at->second : " in " + configPath), p.message);
    }

    // Read and checked as the start reads it: a file the start would refuse fails the check.
    if (cfg.TicketKeys) {
        // For the daemon a start would launch: the configured user, or the one running the check.
        if (auto keys = LoadTicketKeyFile(cfg, configPath, false); !keys) {
            // The loaded keys themselves are not kept; only a failure to load them is of interest
            // here.
            r.error("Session ticket key file " + *cfg.TicketKeys, keys.error().message);
        }
    }

    // Second pass: dates, names and settings of what was loaded, then the binds and dials that
    // touch the system and the network.
    for (size_t n = 0; n < cfg.Tunnels.size(); ++n) {
        const Tunnel& t = cfg.Tunnels[n];
        const int i = static_cast<int>(n);
        const std::string label = LogLabel(t);
        for (const auto& p : t.Listen.Certs) checkCertificate(r, i, label, "listen", p);
        checkCrls(r, i, label, "listen", t.Listen.CrlDatas);
        if (t.Connect.ConnectTLS) {
            for (const auto& p : t.Connect.Certs) checkCertificate(r, i, label, "connect", p);
            checkCrls(r, i, label, "connect", t.Connect.CrlDatas);
        }
        checkChainedNames(r, cfg, n);
        if (!t.Listen.Certs.empty()) checkCustom(r, i, label, "listen", t.Listen.Custom, configPath);
        if (t.Connect.ConnectTLS) checkCustom(r, i, label, "connect", t.Connect.Custom, configPath);
        if (!t.Listen.Certs.empty()) {
            TlsSettings s;
            // Judged only when "custom" parses, as its errors are already reported. No minimum
            // given counts as TLS 1.0, so an empty "custom" draws the warning, while
            // "minversion:tls1.2" equals the limit and draws none.
            if (!applyCustom(t.Listen.Custom, s) && s.minVersion.value_or(kVersionTls10) < kVersionTls12) {
                r.warning(i, label, "listen", "TLS versions",
                          "the listener admits TLS 1.0 and 1.1, which are outdated; add \"minversion:tls1.2\" to its "
                          "\"custom\" to admit TLS 1.2 and newer only");
            }
        }
        // A warning and not an error, because the setting is a valid choice and the tunnel would
        // work with it.
        if (t.Connect.ConnectTLS && t.Connect.ServerVerify == "skip") {
            r.warning(i, label, "connect", "backend " + SideEndpoint(t.Connect.Addr, t.Connect.Port),
                      "\"server-verify\" is \"skip\": the backend is not authenticated, any certificate is accepted");
        }

        for (const auto& [side, addr, keepalive, userTimeout] :
             {std::tuple{"listen", t.Listen.Addr, t.Listen.Keepalive, t.Listen.UserTimeout},
              std::tuple{"connect", t.Connect.Addr, t.Connect.Keepalive, t.Connect.UserTimeout}}) {
            // An absent value and 0 both count as not set, so the warning appears only when a
            // timeout was really asked for.
            if (IsUnixAddress(addr) && (keepalive.value_or(0) > 0 || userTimeout.value_or(0) > 0)) {
                r.warning(i, label, side, "endpoint " + addr,
                          "\"keepalive\" and \"user-timeout\" are ignored on a Unix socket");
            }
        }
        const std::string endpoint = "endpoint " + SideEndpoint(t.Listen.Addr, t.Listen.Port);
        if (auto err = TryBind(t.Listen)) {
            // A Unix socket has no port by which to find a running instance, so its bind failure
            // is always reported as an error.
            if (auto pid = IsUnixAddress(t.Listen.Addr) ? std::nullopt : heldByFerrimond(*err, t.Listen.Port)) {
                r.note(i, label, "listen", endpoint,
                       fmt::format("held by a running ferrimond (pid {}); it cannot be bound while that runs", *pid));
            } else {
                r.error(i, label, "listen", endpoint, err->message);
            }
        }
        // A dial with credentials that did not load would only repeat their errors.
        if (connectLoaded[n] && !t.Connect.Servers) {
            if (auto err = TestDial(t, DialBudget(t.Connect, dialLimit))) {
                r.error(i, label, "connect", "backend " + SideEndpoint(t.Connect.Addr, t.Connect.Port),
                        "test dial failed: " + err->message);
            }
        } else if (connectLoaded[n]) {
            // Several servers: each is dialled; one that fails is a warning, all failing an error.
            std::vector<std::pair<std::string, Error>> failed;
            // Starts at 1 for the connect address itself, which is dialled first; each usable
            // entry of the list adds one.
            std::size_t count = 1;
            if (auto err = TestDial(t, DialBudget(t.Connect, dialLimit))) {
                failed.emplace_back(Endpoint(t.Connect.Addr, t.Connect.Port), *err);
            }
            for (const std::string& entry : *t.Connect.Servers) {
                auto ep = ParseEndpointText(entry);
                if (!ep) continue;  // refused when the file was decoded
                ++count;
                if (auto err = TestDial(t, DialBudget(t.Connect, dialLimit), &ep->host, ep->port)) {
                    failed.emplace_back(Endpoint(ep->host, ep->port), *err);
                }
            }
            for (const auto& [server, err] : failed) {
                // How serious a failure is can be told only after the last dial, so failures are
                // collected first. With the address and two more servers count is 3: two failures
                // give two warnings, three give three errors.
                if (failed.size() == count) {
                    r.error(i, label, "connect", "backend " + server, "test dial failed: " + err.message);
                } else {
                    r.warning(i, label, "connect", "backend " + server,
                              "test dial failed: " + err.message + "; the other servers take its clients");
                }
            }
        }
    }

    checkMetrics(r, cfg, configPath);

    // The configured user, or else the one running the check. If neither can be found, an error is
    // recorded and user stays empty, which skips the lookup below.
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
        // Looked up even when the check does not run as root, so an unknown user or group is found
        // here. The readability test is needed only when root checks for someone else: root can
        // read files that the daemon's user cannot, so loading them above proves nothing for that
        // user.
        auto ids = GetUserIds(user, cfg.Group);
        if (!ids) {
            r.error("User " + user, ids.error().message);
        } else if (::geteuid() == 0 && ids->first != 0) {
            checkReloadReadable(r, cfg, configPath, user, ids->first, ids->second);
        }
    }

    const int tunnels = static_cast<int>(cfg.Tunnels.size());
    // Only errors decide between the two closing messages and their exit codes; a run with
    // warnings alone passes, with their number in the summary.
    if (r.errors() > 0) {
        OutputError(true, kExitCheckFailed, mono, "Check of %s failed: %d tunnels, %d errors, %d warnings.", configPath,
                    tunnels, r.errors(), r.warnings());
    }
    OutputError(false, kExitOk, mono, "Check of %s passed: %d tunnels, %d errors, %d warnings.", configPath, tunnels,
                r.errors(), r.warnings());
}

}  // namespace ferri
