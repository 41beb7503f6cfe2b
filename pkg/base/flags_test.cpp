/*
 * Drives the parser with a small set of flags covering string, boolean, integer and duration. The
 * tables pair argument lists with the expected values or error, and the error table runs through
 * both Parse and ParseMain to tie each message to its exit status. Usage text is compared in full,
 * so spacing and order matter.
 */
#include "pkg/base/flags.h"

#include <gtest/gtest.h>

namespace vestrion::base {
namespace {

// Workers starts at 0 while its flag's default is 2, so a case that gives no flags shows that
// registration writes the default.
struct Parsed {
  std::string Config;
  bool Version = false;
  int64_t Workers = 0;
  Duration Wait{};
};

// The setters hold pointers into p, not into the set, so returning the set by value is fine as
// long as p outlives it.
FlagSet MakeFlags(Parsed& p) {
  FlagSet fs("vestrion");
  fs.String(&p.Config, "node-config", "/etc/vestrion/node.yaml", "path to node.yaml");
  fs.Bool(&p.Version, "version", false, "print version and exit");
  fs.Int(&p.Workers, "workers", 2, "worker count");
  fs.DurationFlag(&p.Wait, "wait", std::chrono::seconds(5), "wait time");
  return fs;
}

TEST(FlagsTest, Forms) {
  struct Case {
    std::vector<std::string> Args;
    std::string Config;
    bool Version;
    int64_t Workers;
    std::vector<std::string> Rest;
  };
  const Case cases[] = {
      {{}, "/etc/vestrion/node.yaml", false, 2, {}},
      {{"-node-config", "/a"}, "/a", false, 2, {}},
      {{"--node-config=/b", "-version"}, "/b", true, 2, {}},
      {{"-version=false", "--workers", "8"}, "/etc/vestrion/node.yaml", false, 8, {}},
      {{"-workers=3", "run", "-version"}, "/etc/vestrion/node.yaml", false, 3, {"run", "-version"}},
      {{"--", "-version"}, "/etc/vestrion/node.yaml", false, 2, {"-version"}},
  };
  for (const auto& c : cases) {
    // Fresh variables are needed for each case because values set by one parse would otherwise
    // carry over to the next.
    Parsed p;
    FlagSet fs = MakeFlags(p);
    ASSERT_TRUE(fs.Parse(c.Args));
    EXPECT_EQ(p.Config, c.Config);
    EXPECT_EQ(p.Version, c.Version);
    EXPECT_EQ(p.Workers, c.Workers);
    EXPECT_EQ(fs.Args(), c.Rest);
  }
}

TEST(FlagsTest, ErrorsAndExitStatus) {
  struct Case {
    std::vector<std::string> Args;
    std::string Error;
    int Status;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope", 2},
      {{"-workers", "x"}, "invalid value \"x\" for flag -workers: parse error", 2},
      {{"-workers"}, "flag needs an argument: -workers", 2},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error", 2},
      {{"-wait", "soon"}, "invalid value \"soon\" for flag -wait: parse error", 2},
      {{"---x"}, "bad flag syntax: ---x", 2},
      {{"-h"}, "flag: help requested", 0},
      {{"--help"}, "flag: help requested", 0},
  };
  for (const auto& c : cases) {
    Parsed p;
    FlagSet fs = MakeFlags(p);
    auto r = fs.Parse(c.Args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.Error);
    // The first element stands for the program name, which ParseMain skips. The other pointers
    // borrow from the case's strings, which outlive the call.
    std::vector<const char*> argv{"vestrion"};
    for (const auto& a : c.Args) argv.push_back(a.c_str());
    Parsed p2;
    FlagSet fs2 = MakeFlags(p2);
    // Help and errors both go to standard error, so one capture serves the two kinds of case.
    testing::internal::CaptureStderr();
    EXPECT_EQ(fs2.ParseMain(static_cast<int>(argv.size()), argv.data()), c.Status);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Usage of vestrion:"), std::string::npos);
  }
}

TEST(FlagsTest, UsageText) {
  Parsed p;
  FlagSet fs = MakeFlags(p);
  // Flags appear in name order, so "wait" precedes "workers" despite being registered later.
  // "version" shows no default because false is its zero value.
  EXPECT_EQ(fs.Usage(),
            "Usage of vestrion:\n"
            "  -node-config string\n    \tpath to node.yaml (default \"/etc/vestrion/node.yaml\")\n"
            "  -version\n    \tprint version and exit\n"
            "  -wait duration\n    \twait time (default 5s)\n"
            "  -workers int\n    \tworker count (default 2)\n");
}

}  // namespace
}  // namespace vestrion::base
