// Lexical path handling, the shell-like executable lookup, home and executable directories.
#pragma once

#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace ferri {

// Lexical cleaning: no ".", "..", doubled or trailing "/" ("" becomes ".").
std::string CleanPath(std::string_view path);
// Joins with one "/" and cleans; empty parts are skipped ("" and "" gives "").
std::string JoinPath(std::string_view dir, std::string_view name);
// Everything before the last "/", cleaned ("." when there is none, "/" for a file under the root).
std::string DirPath(std::string_view path);
// Absolute against the working directory, cleaned.
Result<std::string> AbsPath(std::string_view path);

// Looks a program name up the way a shell does (a name with "/" is a path; otherwise PATH).
Result<std::string> LookPath(std::string_view name);

// The program name as invoked (argv[0]); set once by main.
void SetProgramName(std::string name);
const std::string& ProgramName();

// Absolute, cleaned path of the running executable (ExecDir steps 1 to 3).
Result<std::string> ExecPath();
// Directory holding the running executable.
Result<std::string> ExecDir();
// Home directory of the user the process runs as.
Result<std::string> HomeDir();

}  // namespace ferri
