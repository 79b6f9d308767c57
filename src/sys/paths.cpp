// TEMPORARY placeholder until the module lands; replaced by its real implementation.
#include "sys/paths.hpp"
namespace ferri {
static std::string gProg;
std::string CleanPath(std::string_view p) { return std::string(p); }
std::string JoinPath(std::string_view d, std::string_view n) { return std::string(d) + "/" + std::string(n); }
std::string DirPath(std::string_view p) { auto i = p.rfind('/'); return i == std::string_view::npos ? "." : std::string(p.substr(0, i)); }
Result<std::string> AbsPath(std::string_view p) { return std::string(p); }
Result<std::string> LookPath(std::string_view) { return Err({"not implemented"}); }
void SetProgramName(std::string n) { gProg = std::move(n); }
const std::string& ProgramName() { return gProg; }
Result<std::string> ExecPath() { return Err({"not implemented"}); }
Result<std::string> ExecDir() { return Err({"not implemented"}); }
Result<std::string> HomeDir() { return Err({"not implemented"}); }
}  // namespace ferri
