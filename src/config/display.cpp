// The --showcfg configuration display: the file read afresh, pass phrases masked, rendered for the terminal.
#include "config/display.hpp"

#include <string_view>

#include "config/json_codec.hpp"
#include "config/model.hpp"
#include "config/preprocess.hpp"
#include "console/json_view.hpp"
#include "console/status.hpp"

namespace ferri {

namespace {

constexpr int kDisplayWidth = 120;

bool isBlank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

// Applies fn to every certificate entry on both sides of every tunnel.
template <class Fn>
void forEachCert(Config& cfg, Fn fn) {
    for (Tunnel& t : cfg.Tunnels) {
        for (CertKeyPair& c : t.Listen.Certs) fn(c);
        for (CertKeyPair& c : t.Connect.Certs) fn(c);
    }
}

}  // namespace

void showConfig(const std::string& configPath, bool mono, bool passphrase) {
    auto text = ReadConfigText(configPath);
    CheckError(ErrorOf(text), true, kExitRead, mono, "Failed to read configuration file: %s.", configPath);

    auto json = PreprocessSource(*text, configPath);
    CheckError(ErrorOf(json), true, kExitRead, mono, "Failed to preprocess configuration file: %s.", configPath);

    Config cfg;
    auto decoded = DecodeConfig(json->text, cfg, /*display=*/true, &json->map);
    CheckError(ErrorOf(decoded), true, kExitRead, mono, "Failed to parse configuration file: %s.", configPath);

    // Absent lists of a side are shown as "[]"; a missing "tunnels" stays null.
    for (Tunnel& t : cfg.Tunnels) {
        if (t.Listen.Certs.null()) t.Listen.Certs.clear();
        if (t.Listen.CACerts.null()) t.Listen.CACerts.clear();
        if (t.Connect.Certs.null()) t.Connect.Certs.clear();
        if (t.Connect.CACerts.null()) t.Connect.CACerts.clear();
    }

    // The display never shows loaded data, even if the decoder kept some.
    forEachCert(cfg, [](CertKeyPair& c) {
        c.CertPem.clear();
        c.KeyPem.clear();
    });
    for (Tunnel& t : cfg.Tunnels) {
        t.Listen.CADatas.reset();
        t.Connect.CADatas.reset();
    }

    if (passphrase) {
        bool secret = false;
        forEachCert(cfg, [&](const CertKeyPair& c) { secret = secret || !isBlank(c.Passphrase); });
        if (secret && ::getuid() != 0) {
            OutputError(true, kExitRead, mono, "Displaying pass phrases requires running as root.");
        }
    } else {
        forEachCert(cfg, [](CertKeyPair& c) {
            if (!isBlank(c.Passphrase)) c.Passphrase.assign(c.Passphrase.size(), '*');
        });
    }

    std::string out = mono ? fmt::sprintf("Configuration file: %s\n", configPath)
                           : fmt::sprintf("\033[1;1mConfiguration file: \033[0m\033[38;5;19m%s\033[0m\n", configPath);
    const std::string encoded = EncodeConfig(cfg, "    ", /*display=*/true);
    out += mono ? PlainJSON(encoded, kDisplayWidth) : ColorJSON(encoded, "", kDisplayWidth);
    WriteOut(out);
}

}  // namespace ferri
