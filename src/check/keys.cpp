// The configuration keys the program knows, level by level, and the written keys that look like a
// slip of one of them.
#include "check/keys.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

namespace ferri {

namespace {

struct LevelKeys {
    KeyLevel level;
    std::string_view name;
    std::vector<std::string_view> keys;
};

// Loaded data ("cert_pem", "key_pem", "ca_pem") is known too: the hand-over file carries it.
const std::array<LevelKeys, 6>& table() {
    static const std::array<LevelKeys, 6> levels{{
        {KeyLevel::Top,
         "the top level",
         {"user", "group", "tunnels", "drain-timeout", "log-connections", "metrics", "ticket-keys"}},
        {KeyLevel::Tunnel, "a tunnel", {"listen", "connect"}},
        {KeyLevel::Listen,
         "listen",
         {"address",
          "port",
          "certs",
          "client-auth",
          "client-verify",
          "ca",
          "ca_pem",
          "custom",
          "handshake-timeout",
          "idle-timeout",
          "max-connections",
          "accept-proxy",
          "reuse-port",
          "allow",
          "pin-sha256",
          "crl",
          "crl_pem",
          "accept-proxy-from",
          "socket-mode",
          "keepalive",
          "user-timeout"}},
        {KeyLevel::Connect,
         "connect",
         {"address", "port", "timeout", "tls", "server-name", "certs", "server-verify", "ca", "ca_pem", "custom",
          "proxy-protocol", "allow", "pin-sha256", "crl", "crl_pem", "keepalive", "user-timeout"}},
        {KeyLevel::CertEntry, "a certificate entry", {"cert", "key", "passphrase", "cert_pem", "key_pem"}},
        {KeyLevel::CaEntry, "a CA data entry", {"cert", "cert_pem"}},
    }};
    return levels;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string letters(std::string_view s) {
    std::string out;
    for (char c : lower(s)) {
        if (c != '-' && c != '_') out += c;
    }
    return out;
}

bool knownAt(KeyLevel level, const std::string& lowerKey) {
    const auto& keys = KnownKeys(level);
    return std::find(keys.begin(), keys.end(), lowerKey) != keys.end();
}

class Scanner {
  public:
    std::vector<KeyWarning> out;

    void object(const nlohmann::json& obj, KeyLevel level, const std::string& path, int tunnel) {
        if (!obj.is_object()) return;
        for (const auto& [key, value] : obj.items()) {
            const std::string lk = lower(key);
            const std::string here = path.empty() ? key : path + "." + key;
            if (knownAt(level, lk)) {
                descend(value, level, lk, here, tunnel);
            } else {
                judge(key, level, here, tunnel);
            }
        }
    }

  private:
    void descend(const nlohmann::json& value, KeyLevel level, const std::string& key, const std::string& path,
                 int tunnel) {
        const auto each = [&](KeyLevel inner, bool countTunnels) {
            if (!value.is_array()) return;
            for (size_t i = 0; i < value.size(); ++i) {
                object(value[i], inner, path + "[" + std::to_string(i) + "]",
                       countTunnels ? static_cast<int>(i) : tunnel);
            }
        };
        if (level == KeyLevel::Top && key == "tunnels") each(KeyLevel::Tunnel, true);
        if (level == KeyLevel::Tunnel && key == "listen") object(value, KeyLevel::Listen, path, tunnel);
        if (level == KeyLevel::Tunnel && key == "connect") object(value, KeyLevel::Connect, path, tunnel);
        if ((level == KeyLevel::Listen || level == KeyLevel::Connect) && key == "certs")
            each(KeyLevel::CertEntry, false);
        if ((level == KeyLevel::Listen || level == KeyLevel::Connect) && key == "ca_pem")
            each(KeyLevel::CaEntry, false);
    }

    void judge(const std::string& key, KeyLevel level, const std::string& path, int tunnel) {
        const std::string lk = lower(key);
        const std::string bare = letters(key);
        // The same letters as a key of this level, only cased or joined differently.
        for (auto known : KnownKeys(level)) {
            if (letters(known) == bare) return add(tunnel, path, key, known, false, {});
        }
        // A key of another level, written where it has no meaning.
        for (const auto& other : table()) {
            if (other.level == level) continue;
            for (auto known : other.keys) {
                if (known == lk || letters(known) == bare) return add(tunnel, path, key, known, true, other.name);
            }
        }
        // A slip of the keyboard: the closest key of this level within two edits. Keys of one or two
        // letters would resemble almost anything.
        if (bare.size() < 3) return;
        std::string_view best;
        int bestDistance = 3;
        for (auto known : KnownKeys(level)) {
            const int d = EditDistance(lk, known, 2);
            if (d < bestDistance) best = known, bestDistance = d;
        }
        if (!best.empty()) add(tunnel, path, key, best, false, {});
    }

    void add(int tunnel, const std::string& path, const std::string& key, std::string_view known, bool misplaced,
             std::string_view belongsTo) {
        out.push_back(KeyWarning{tunnel, path, key, std::string(known), misplaced, std::string(belongsTo)});
    }
};

}  // namespace

std::string_view LevelName(KeyLevel level) {
    for (const auto& l : table()) {
        if (l.level == level) return l.name;
    }
    return {};
}

const std::vector<std::string_view>& KnownKeys(KeyLevel level) {
    for (const auto& l : table()) {
        if (l.level == level) return l.keys;
    }
    return table()[0].keys;
}

int EditDistance(std::string_view a, std::string_view b, int limit) {
    const int n = static_cast<int>(a.size()), m = static_cast<int>(b.size());
    if (std::abs(n - m) > limit) return limit + 1;
    // Optimal string alignment: three rows are enough for the swap of neighbours.
    std::vector<int> prev2(m + 1), prev(m + 1), cur(m + 1);
    for (int j = 0; j <= m; ++j) prev[j] = j;
    for (int i = 1; i <= n; ++i) {
        cur[0] = i;
        int rowMin = cur[0];
        for (int j = 1; j <= m; ++j) {
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                cur[j] = std::min(cur[j], prev2[j - 2] + 1);
            rowMin = std::min(rowMin, cur[j]);
        }
        if (rowMin > limit) return limit + 1;
        std::swap(prev2, prev);
        std::swap(prev, cur);
    }
    return std::min(prev[m], limit + 1);
}

std::vector<KeyWarning> ScanKeys(std::string_view json) {
    const auto doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    Scanner s;
    if (!doc.is_discarded()) s.object(doc, KeyLevel::Top, "", -1);
    return std::move(s.out);
}

}  // namespace ferri
