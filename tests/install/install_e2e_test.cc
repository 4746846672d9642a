// tests/install/install_e2e_test.cc: `cmake --install` of this build into a temporary prefix, and
// the installed programs run from there: they repair and check a file set exactly as the built
// ones do. The man pages, the bash completions, and the .deb that CPack makes of the same.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/check/check_fixture.h"
#include "tests/support/run_program.h"

namespace qv::test {
namespace {

// Goes through /bin/sh so that the commands below can use quotes, globs and pipes. For a pipeline,
// exit_status is that of its last command.
ProgramResult shell(const TempDir& dir, const std::string& command) {
  return run_binary("/bin/sh", dir, {"-c", command});
}

// True only for a regular file, reached through symlinks, that has its owner's execute bit; a
// missing path makes stat fail and gives false.
bool executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

TEST(InstallE2eTest, InstalledProgramsRunFromThePrefix) {
  TempDir prefix;
  // The single quotes keep a build or prefix path with spaces as one shell word.
  const ProgramResult install = shell(prefix, std::string("cmake --install '") + QVAULT_BUILD_DIR +
                                                  "' --prefix '" + prefix.path() + "'");
  // Fatal, because everything after it reads or runs files this command puts under the prefix.
  ASSERT_EQ(install.exit_status, 0) << install.output << install.errors;
  const std::string rebuild = prefix.file("bin/qvault-rebuild");
  const std::string check = prefix.file("bin/qvault-check");
  const std::string salvage = prefix.file("bin/qvault-salvage");
  ASSERT_TRUE(executable(rebuild));
  ASSERT_TRUE(executable(check));
  ASSERT_TRUE(executable(salvage));

  // The same run and the same report as the built programs', on the same files.
  TempDir built;
  TempDir installed;
  // Each program gets its own copy of the same bytes, because the rebuild changes files where they
  // lie: in a shared directory the second run would start from a set already repaired.
  for (const auto& [name, bytes] : checkfix::unrepaired_set()) {
    built.write(name, bytes);
    installed.write(name, bytes);
  }
  const ProgramResult built_run = run_rebuild(built);
  const ProgramResult installed_run = run_binary(rebuild, installed, {});
  EXPECT_EQ(installed_run.exit_status, 0);
  EXPECT_EQ(installed_run.output, built_run.output);
  EXPECT_EQ(installed_run.errors, "");
  // Goes by the names in built after its run, so the comparison covers the files as the built
  // program left them.
  for (const std::string& name : built.list())
    EXPECT_EQ(installed.read(name), built.read(name)) << name;
  // Must come after both rebuilds: the check reads the repaired sets, and the two reports can
  // agree only if each directory has been through its own program.
  const ProgramResult report = run_binary(check, installed, {});
  EXPECT_EQ(report.exit_status, 0) << report.output;
  EXPECT_EQ(report.output, run_check(built).output);
  EXPECT_EQ(run_binary(rebuild, installed, {"--version"}).output,
            "qvault-rebuild 4.3 (q-vault REBUILD VERSION 4.3 Release B-Brevlan 5.0)\n");
  // The salvage of the same set into a directory of the prefix: the same report as the built
  // program's.
  TempDir salvaged_built;
  TempDir salvaged_installed;
  const ProgramResult built_salvage = run_binary(
      QVAULT_SALVAGE_BINARY, built, {"TABLEDEF.DAT", salvaged_built.path()});
  const ProgramResult installed_salvage =
      run_binary(salvage, installed, {"TABLEDEF.DAT", salvaged_installed.path()});
  // The built program's run is the reference, so its failure ends the test, while a failure of the
  // installed one is recorded and the comparison goes on.
  ASSERT_EQ(built_salvage.exit_status, 0) << built_salvage.output << built_salvage.errors;
  EXPECT_EQ(installed_salvage.exit_status, 0) << installed_salvage.errors;
  // With an empty list the loop below would compare nothing and still pass.
  ASSERT_FALSE(salvaged_built.list().empty());
  // Only the lengths are compared, since the runs are given different target directories: a report
  // that names its target differs in text, yet has the same length when both paths are equally
  // long.
  EXPECT_EQ(installed_salvage.output.size(), built_salvage.output.size());
  for (const std::string& name : salvaged_built.list())
    EXPECT_EQ(salvaged_installed.read(name), salvaged_built.read(name)) << name;

  // Man pages, made by scdoc at build time.
  struct Page {
    const char* path;
    const char* title;
  };
  for (const Page& page :
       {Page{"share/man/man1/qvault-rebuild.1", ".TH \"qvault-rebuild\" \"1\""},
        Page{"share/man/man1/qvault-check.1", ".TH \"qvault-check\" \"1\""},
        Page{"share/man/man1/qvault-salvage.1", ".TH \"qvault-salvage\" \"1\""},
        Page{"share/man/man5/qvault-parameter-file.5", ".TH \"qvault-parameter-file\" \"5\""}}) {
    SCOPED_TRACE(page.path);
    const std::string text = prefix.read_text(page.path);
    EXPECT_NE(text.find(page.title), std::string::npos) << text.substr(0, 300);
    EXPECT_NE(text.find(".SH NAME"), std::string::npos);
  }
  // In the page itself this reads \fB--backup\fR \fIDIR\fR: the option in bold, its argument in
  // italics, each followed by a return to roman.
  EXPECT_NE(
      prefix.read_text("share/man/man1/qvault-rebuild.1").find("\\fB--backup\\fR \\fIDIR\\fR"),
      std::string::npos);

  // Bash completions: sourced, they register for both programs and offer the options.
  const ProgramResult bash = run_binary(
      "/bin/bash", prefix,
      {"-c",
       "set -e; for f in share/bash-completion/completions/*; do . \"$f\"; done; "
       "complete -p qvault-rebuild qvault-check; "
       "COMP_WORDS=(qvault-rebuild --ba); COMP_CWORD=1; _qvault_rebuild; echo \"${COMPREPLY[*]}\"; "
       "COMP_WORDS=(qvault-check --j); COMP_CWORD=1; _qvault_check; echo \"${COMPREPLY[*]}\""});
  // Under set -e a completion file that fails to load ends bash with a nonzero status. COMP_WORDS
  // and COMP_CWORD are set by hand, as bash would on a Tab press, with word 1 the one being
  // completed.
  EXPECT_EQ(bash.exit_status, 0) << bash.errors;
  // The exact match also demands a single candidate: --ba must give --backup alone, and --j only
  // --json.
  EXPECT_EQ(bash.output,
            "complete -o filenames -F _qvault_rebuild qvault-rebuild\n"
            "complete -o filenames -F _qvault_check qvault-check\n"
            "--backup\n"
            "--json\n");
}

TEST(InstallE2eTest, CPackMakesADebOfTheSame) {
  TempDir out;
  // The -B directory is where the package lands, so the *.deb globs below find it in out.
  const ProgramResult pack = shell(out, std::string("cpack --config '") + QVAULT_BUILD_DIR +
                                            "/CPackConfig.cmake' -B '" + out.path() + "'");
  ASSERT_EQ(pack.exit_status, 0) << pack.output << pack.errors;
  // Field 6 of each listing line is the path. The status checked next is that of sort, so a
  // listing that failed shows as missing paths in the loop.
  const ProgramResult contents = shell(out, "dpkg-deb -c *.deb | awk '{print $6}' | sort");
  ASSERT_EQ(contents.exit_status, 0) << contents.errors;
  for (const char* path :
       {"./usr/bin/qvault-rebuild", "./usr/bin/qvault-check", "./usr/bin/qvault-salvage",
        "./usr/share/man/man1/qvault-rebuild.1", "./usr/share/man/man1/qvault-check.1",
        "./usr/share/man/man1/qvault-salvage.1",
        "./usr/share/man/man5/qvault-parameter-file.5",
        "./usr/share/bash-completion/completions/qvault-rebuild",
        "./usr/share/bash-completion/completions/qvault-check"}) {
    // The newline ends the match at the end of a path: without it,
    // ./usr/share/man/man1/qvault-check.1 would also be found in a longer name such as
    // qvault-check.1.gz.
    EXPECT_NE(contents.output.find(std::string(path) + "\n"), std::string::npos) << path << "\n"
                                                                                 << contents.output;
  }
  // Compared as a whole, so a change of version or of a library the programs depend on has to be
  // made here too.
  const ProgramResult fields = shell(out, "dpkg-deb -f *.deb Package Version Depends");
  EXPECT_EQ(fields.output,
            "Package: qvault-rebuild\nVersion: 4.3.0\nDepends: libc6, libstdc++6, libgcc-s1, "
            "libxxhash0\n");
}

}  // namespace
}  // namespace qv::test
