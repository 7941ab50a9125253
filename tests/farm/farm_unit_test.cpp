// The farm's parts without a cluster: Slurm values that may reach the job
// script, quoting against a real shell, the script run as a task would run
// it, chunks, the queue's and the completion log's answers, and which frames
// count as done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/farm/farm_files.h"
#include "cli/farm/frames.h"
#include "cli/farm/job_script.h"
#include "cli/farm/process.h"
#include "cli/farm/slurm.h"
#include "cli/farm/task_log.h"
#include "media/image_write.h"
#include "media/output_file.h"

namespace vcli {
namespace {

namespace fs = std::filesystem;

// Text that would do something if a shell ever read it as code.
const char* const HOSTILE[] = {
    "plain",
    "it's",
    "a b  c",
    "$(touch pwned)",
    "`touch pwned`",
    "\"; touch pwned; \"",
    "back\\slash",
    "new\nline",
    "*",
    "-rf",
    "${HOME}",
    "'",
    "",
    "tab\there",
    "%A_%a",
};

// Each test gets a folder of its own, so tests can run side by side and leave nothing behind.
// Fixtures that build on this one must call its SetUp before they use dir_, which is empty until
// then.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal. dir_ is set only after the call has succeeded.
    char tmpl[] = "/tmp/velltrace-farm-unit.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Replaces the file whole and sets exactly `perms`, so a script that is written again must ask
  // for owner_all again or it can no longer be run. The default leaves the file readable and
  // writable by its owner alone.
  void Write(const fs::path& p, const std::string& text,
             fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary that closes at the end of this statement. The bytes are therefore
    // on file, with no writer left open, before the permissions change and before a test executes
    // the file.
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
  }
  fs::path dir_;
};

// ---- Values handed to Slurm ------------------------------------------------------

TEST(SlurmValues, OnlySlurmsOwnGrammarReachesTheScript) {
  std::string error;
  for (const char* ok : {"farm", "gpu-a100", "a,b.c", "x_1"}) {
    EXPECT_TRUE(CheckPartition(ok, &error)) << ok;
  }
  // An empty element ("a,,b", "a,") is refused as well as foreign characters. The newline case
  // matters most: the value is written on an #SBATCH line, so a line break in it would start a
  // directive of its own.
  for (const char* bad : {"", "a b", "a,,b", "a,", "farm\n#SBATCH --uid=0", "$(x)", "a;b", "ä"}) {
    EXPECT_FALSE(CheckPartition(bad, &error)) << bad;
    EXPECT_NE(error.find("--partition"), std::string::npos);
  }
  // Covers the forms with and without days: minutes alone, minutes:seconds, hours:minutes:seconds,
  // and days followed by hours, minutes and seconds as far as they are given. Zero is accepted
  // too.
  for (const char* ok : {"30", "30:00", "1:30:00", "2-0", "2-12", "2-12:30", "2-12:30:00",
                         "UNLIMITED", "INFINITE", "0"}) {
    EXPECT_TRUE(CheckTimeLimit(ok, &error)) << ok;
  }
  // Besides malformed fields, this holds values that are refused for their size or spelling: a
  // number of seven digits, and the lower-case form of a word that is accepted in capitals.
  for (const char* bad : {"", "1:2:3:4", "1h", "-1", "2-", "-5", ":30", "1::2", "10 --uid=0",
                          "1\n#SBATCH --x", "1234567", "unlimited"}) {
    EXPECT_FALSE(CheckTimeLimit(bad, &error)) << bad;
    EXPECT_NE(error.find("--time"), std::string::npos);
  }
  // A bare number or a number with one unit letter, in either case. The refused list below shows
  // the other side: two letters, a fraction, a space before the unit, a trailing newline, or
  // thirteen digits.
  for (const char* ok : {"0", "4096", "8G", "512m", "1T", "100K"}) {
    EXPECT_TRUE(CheckMemory(ok, &error)) << ok;
  }
  for (const char* bad : {"", "G", "8GB", "-1", "1.5G", "8 G", "8G\n", "1234567890123"}) {
    EXPECT_FALSE(CheckMemory(bad, &error)) << bad;
    EXPECT_NE(error.find("--mem"), std::string::npos);
  }
}

TEST(SlurmValues, NamesAndDependenciesAreSlurmsGrammarOnly) {
  std::string error;
  // One check serves several options, so it takes the option's name and puts it in the error.
  // Unlike a partition, which may be a list, a name may not hold a comma.
  for (const char* ok : {"proj", "a-b.c_1"}) EXPECT_TRUE(CheckSlurmName("--qos", ok, &error)) << ok;
  for (const char* bad : {"", "a,b", "a b", "x\n#SBATCH --uid=0", "$(x)"}) {
    EXPECT_FALSE(CheckSlurmName("--account", bad, &error)) << bad;
    EXPECT_NE(error.find("--account"), std::string::npos);
  }
  // The accepted forms include several job ids after one type, a delay after a plus sign, a single
  // array task as 7_3, and conditions joined by a comma or a question mark.
  for (const char* ok : {"afterok:41", "afterany:1:2", "after:5+10", "afterok:7_3,singleton",
                         "afternotok:1?afterok:2", "singleton"}) {
    EXPECT_TRUE(CheckDependency(ok, &error)) << ok;
  }
  for (const char* bad : {"", "afterok", "afterok:", "afterok:x", "soon:1", "afterok:1,",
                          "afterok:1 --uid=0", "afterok:1\n#SBATCH --x", "afterok:1,b?c:2"}) {
    EXPECT_FALSE(CheckDependency(bad, &error)) << bad;
    EXPECT_NE(error.find("--dependency"), std::string::npos);
  }
}

TEST(SlurmValues, ConstraintsAndMailAreSlurmsGrammarOnly) {
  // The three checks share one signature, so a table of function pointers runs them through the
  // same loop. To cover another option, add a row with its flag and both lists.
  const struct {
    bool (*check)(const std::string&, std::string*);
    const char* flag;
    std::vector<const char*> ok, bad;
  } cases[] = {
      {CheckConstraint,
       "--constraint",
       {"intel", "intel&gpu", "intel|amd", "graphics*4", "[rack1|rack2|rack3]", "[rack1*2&rack2*4]",
        "[(rack1|rack2)*1&(rack3)*2]", "(a&b)|c", "x86_64.v3-avx"},
       {"", "&", "a&", "|a", "a||b", "a*", "a*x", "(a", "a)", "[a|b", "[[a]]", "a b",
        "a\n#SBATCH --uid=0", "$(x)", "a;b", "a,b", "()", "a*1234567"}},
      {CheckMailType,
       "--mail-type",
       {"END", "END,FAIL", "end,fail", "ALL", "TIME_LIMIT_80,ARRAY_TASKS", "NONE"},
       {"", "END,", ",END", "DONE", "END FAIL", "END\n#SBATCH --uid=0", "END;FAIL"}},
      {CheckMailUser,
       "--mail-user",
       {"jo", "jo.smith@studio.example", "render+farm@x-y.example"},
       {"", "-jo", "a@b@c", "@x", "jo@", "jo smith", "jo@x\n#SBATCH --uid=0", "jo,al", "$(x)@x",
        "a@b+c"}},
  };
  for (const auto& c : cases) {
    std::string error;
    for (const char* ok : c.ok) EXPECT_TRUE(c.check(ok, &error)) << c.flag << " " << ok;
    for (const char* bad : c.bad) {
      // Cleared before each refused value, so that the flag found in the message was put there by
      // this call and not left over from the one before.
      error.clear();
      EXPECT_FALSE(c.check(bad, &error)) << c.flag << " " << bad;
      EXPECT_NE(error.find(c.flag), std::string::npos) << error;
    }
  }
}

TEST(SlurmValues, JobNamesKeepOnlySafeCharacters) {
  EXPECT_EQ(JobName("frame"), "velltrace-frame");
  // Each character outside the kept set becomes one underscore, and none are merged: the quote,
  // the dollar sign and the opening parenthesis give three in a row, the closing parenthesis and
  // the newline two.
  EXPECT_EQ(JobName("a b'$(x)\n"), "velltrace-a_b___x__");
  // The limit of 64 covers the whole name. "velltrace-" takes 10 characters, so 54 of the 200 are
  // kept.
  EXPECT_EQ(JobName(std::string(200, 'x')).size(), 64u);
}

// ---- Quoting, against the shell that will read it ---------------------------------

TEST(ShellQuote, EveryStringComesBackFromBashUnchanged) {
  for (const char* text : HOSTILE) {
    // printf %s adds no newline, so the output can be compared byte for byte, also for the empty
    // string and for text that holds a line break. The command runs in /tmp, which is where a
    // `touch pwned` that got executed would leave its file.
    const ProcessResult r = RunProcess({"bash", "-c", "printf %s " + ShellQuote(text)}, "/tmp", 10);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.status, 0) << text;
    EXPECT_EQ(r.out, text);
  }
  EXPECT_FALSE(fs::exists("/tmp/pwned"));
}

// ---- The job script, run as Slurm would run one task ------------------------------

class JobScriptRun : public TempDir {
 protected:
  // A folder whose name is every hostile string at once, holding a stand-in
  // renderer that writes down its arguments.
  void SetUp() override {
    // Has to come first, since every path below is built from dir_.
    TempDir::SetUp();
    std::string name = "x";
    // The strings are joined into a single folder name, so one with a slash is left out: it would
    // split the name into several path components.
    for (const char* h : HOSTILE) name += std::string(h).find('/') == std::string::npos ? h : "";
    hostile_ = dir_ / name;
    fs::create_directories(hostile_ / "out");
    Write(hostile_ / "velltrace", "#!/bin/bash\nprintf '%s\\0' \"$@\" >>\"$ARGS_FILE\"\n",
          fs::perms::owner_all);
    Write(hostile_ / "scene.json", "{}");
    Write(hostile_ / "Mirevo.so", "not loaded");
    Write(hostile_ / "layer.png", "not read");
    job_.job_name = JobName("test");
    job_.velltrace = (hostile_ / "velltrace").string();
    job_.plugin = (hostile_ / "Mirevo.so").string();
    job_.scene = (hostile_ / "scene.json").string();
    job_.inputs = {(hostile_ / "layer.png").string()};
    job_.output_dir = (hostile_ / "out").string();
    // Gives two tasks: task 0 has four frames in two ranges, "0-2 5", and task 1 has "9-10". The
    // tests below rely on task 0 needing two renders and task 1 only one.
    job_.chunks = PlanChunks({0, 1, 2, 5, 9, 10}, 4);
  }

  // Runs the script with `env` (NAME=value ...) as task `task`.
  ProcessResult RunTask(const std::string& task, const std::vector<std::string>& env) {
    // The script is generated again for every run, so a test can change job_ between two calls and
    // the next run uses the new values.
    const fs::path script = dir_ / "job.sh";
    std::string error;
    EXPECT_TRUE(WriteFileAtomic(script.string(), WriteJobScript(job_), 0755, &error)) << error;
    // env -i starts from an empty environment, so SLURM_ variables of the machine running the
    // tests cannot change the result. The caller's settings are added after these, so for a name
    // given twice the caller's value wins.
    std::vector<std::string> argv = {"env",
                                     "-i",
                                     "PATH=/usr/bin:/bin",
                                     "ARGS_FILE=" + (dir_ / "args").string(),
                                     "SLURM_ARRAY_TASK_ID=" + task,
                                     "SLURMD_NODENAME=node7"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(script.string());
    // Removing the record of the previous run lets Args describe this run alone. It also means
    // that a missing file afterwards proves the renderer was not started.
    fs::remove(dir_ / "args");
    return RunProcess(argv, dir_.string(), 20);
  }

  std::vector<std::string> Args() {
    std::ifstream in(dir_ / "args");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l, '\0');) lines.push_back(l);
    return lines;
  }

  fs::path hostile_;
  JobScript job_;
};

TEST_F(JobScriptRun, EachTaskRendersItsChunkWithThreadsFromItsAllocation) {
  // The threads come from SLURM_CPUS_PER_TASK first, then from the leading number of
  // SLURM_JOB_CPUS_PER_NODE, so "2(x3)" gives 2. With neither set, or with text that is no number,
  // the task uses one thread.
  const struct {
    std::vector<std::string> env;
    const char* threads;
  } cases[] = {
      {{"SLURM_CPUS_PER_TASK=3", "SLURM_JOB_CPUS_PER_NODE=16"}, "3"},
      {{"SLURM_JOB_CPUS_PER_NODE=2(x3)"}, "2"},  // no --cpus-per-task: the job's share
      {{}, "1"},
      {{"SLURM_CPUS_PER_TASK=garbage"}, "1"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = RunTask("0", c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    // Each run's frames written down after it, for status.
    const std::string farm = fs::path(job_.scene).parent_path().string();
    // Task 0 has two ranges, so the whole sequence appears twice: render one range, then record
    // it, then go on to the next. Recording each range straight away means a task that is stopped
    // later has already noted what it finished.
    const std::vector<std::string> expected = {
        "render",     "--plugin", job_.plugin, "--scene",
        job_.scene,   "--frames", "0-2",       "--no-clobber",
        "--progress", "json",     "--threads", c.threads,
        "farm",       "record",   farm,        "0-2",
        "render",     "--plugin", job_.plugin, "--scene",
        job_.scene,   "--frames", "5",         "--no-clobber",
        "--progress", "json",     "--threads", c.threads,
        "farm",       "record",   farm,        "5"};
    EXPECT_EQ(Args(), expected) << c.threads;
  }
  ASSERT_EQ(RunTask("1", {}).status, 0);
  // Index 6 is the value that follows --frames in the argument list spelled out above.
  EXPECT_EQ(Args()[6], "9-10");
  // dir_ is the folder the script is started in and hostile_ the one its paths point to; a command
  // run out of the folder's name could have left its file in either.
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_FALSE(fs::exists(hostile_ / "pwned"));

  job_.pass_threads = false;  // the user's own --threads is in the scene
  ASSERT_EQ(RunTask("0", {"SLURM_CPUS_PER_TASK=3"}).status, 0);
  // Without the --threads pair a render has 10 arguments instead of 12, and the record call has 4.
  // Task 0 makes both calls for each of its two ranges, so 28 in all.
  EXPECT_EQ(Args().size(), 2 * (10u + 4u));
}

// Slurm appends each attempt to the log; each begins with the line that says
// which, so that a requeued task's earlier runs stay readable.
TEST_F(JobScriptRun, EachAttemptOfATaskBeginsItsPartOfTheLog) {
  // The attempt is the restart count plus one, and 1 when the count is unset or not a number. "08"
  // is there because bash arithmetic takes a leading zero as octal, where 8 is not a digit; it
  // must be read as decimal and give attempt 9.
  const struct {
    std::vector<std::string> env;
    const char* line;
  } cases[] = {
      {{}, "velltrace farm: task 1 attempt 1 on node node7\n"},
      {{"SLURM_RESTART_COUNT=0"}, "velltrace farm: task 1 attempt 1 on node node7\n"},
      {{"SLURM_RESTART_COUNT=2"}, "velltrace farm: task 1 attempt 3 on node node7\n"},
      {{"SLURM_RESTART_COUNT=08"}, "velltrace farm: task 1 attempt 9 on node node7\n"},
      {{"SLURM_RESTART_COUNT=$(x)"}, "velltrace farm: task 1 attempt 1 on node node7\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = RunTask("1", c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind with position 0 can match only at the start, so this requires the attempt line to be
    // the very first thing on stderr, ahead of anything else the task says.
    EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
  }
  EXPECT_NE(WriteJobScript(job_).find("#SBATCH --open-mode=append\n"), std::string::npos);
}

TEST_F(JobScriptRun, ATaskThatCannotSeeAnInputNamesTheNodeAndThePath) {
  fs::remove(hostile_ / "layer.png");
  ProcessResult r = RunTask("0", {});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("task 0 on node node7: cannot see " + job_.inputs[0]), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "args"));

  // The input is put back before the output folder is taken away, so that the second failure can
  // only come from the folder.
  Write(hostile_ / "layer.png", "back");
  fs::remove_all(hostile_ / "out");
  r = RunTask("0", {});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("cannot write to " + job_.output_dir), std::string::npos) << r.err;

  // With inputs and folder both present again, the unknown task number is the only thing wrong.
  // The job has tasks 0 and 1.
  fs::create_directories(hostile_ / "out");
  r = RunTask("7", {});  // a task the script has no chunk for
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("no chunk for array task '7'"), std::string::npos) << r.err;
}

TEST_F(JobScriptRun, ARenderThatFailsEndsTheTaskWithItsStatus) {
  // 143 is what a shell reports for a program ended by SIGTERM (128 + 15). The task must end with
  // that number itself and not with a general failure, so that its ending still tells what
  // happened.
  Write(hostile_ / "velltrace", "#!/bin/bash\nprintf 'ran\\0' >>\"$ARGS_FILE\"\nexit 143\n",
        fs::perms::owner_all);
  const ProcessResult r = RunTask("0", {});
  EXPECT_EQ(r.status, 143);
  EXPECT_EQ(Args().size(), 1u);  // the second range never started
}

TEST_F(JobScriptRun, AFailedRenderRunsAgainUpToRetriesButBadInputNever) {
  // Fails twice, then renders.
  Write(hostile_ / "velltrace",
        "#!/bin/bash\nprintf 'ran\\0' >>\"$ARGS_FILE\"\n"
        "[ $(tr -cd '\\0' <\"$ARGS_FILE\" | wc -c) -gt 2 ] || exit 1\n",
        fs::perms::owner_all);
  job_.retries = 1;
  EXPECT_EQ(RunTask("0", {}).status, 1);
  EXPECT_EQ(Args().size(), 2u);
  // RunTask deletes the arguments file, so the count starts again from zero: runs one and two
  // fail, and the third, within the three retries, renders. The calls that follow find more than
  // two NULs and succeed as well.
  job_.retries = 3;
  ProcessResult r = RunTask("0", {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("task 0: frames 0-2 failed (status 1); run 1 of 3 again"), std::string::npos)
      << r.err;
  Write(hostile_ / "velltrace", "#!/bin/bash\nprintf 'ran\\0' >>\"$ARGS_FILE\"\nexit 2\n",
        fs::perms::owner_all);
  // retries is still 3 here, yet there is one run only. Status 2 ends the task at once, because
  // running the same command on the same input again would fail in the same way.
  EXPECT_EQ(RunTask("0", {}).status, 2);
  EXPECT_EQ(Args().size(), 1u);
}

TEST(JobScript, SlurmLinesHoldOnlyCheckedValues) {
  JobScript job;
  job.job_name = JobName("f");
  // The fields are filled by position, so their order here must follow the declaration of
  // SlurmRequest. A field added in the middle of that struct would shift the values behind it.
  job.slurm = SlurmRequest{"farm",     "1:00:00",          "8G", 4,   "proj",
                           "high",     "afterok:41:40_2",  3,    -20, "[r1|r2]&gpu",
                           "END,FAIL", "jo@studio.example"};
  job.velltrace = "/v";
  job.scene = "/s";
  job.output_dir = "/o";
  // Five frames in chunks of two make three chunks, hence the array 0-2 in the directives below;
  // the %3 after it comes from the request and limits how many tasks run at once.
  job.chunks = PlanChunks({0, 1, 2, 3, 4}, 2);
  const std::string script = WriteJobScript(job);
  std::istringstream in(script);
  // Collects every directive in the order written, so the comparison with the full list fails on
  // an extra, missing or moved line and not only on a wrong value.
  std::vector<std::string> directives;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("#SBATCH", 0) == 0) directives.push_back(line);
  }
  const std::vector<std::string> expected = {"#SBATCH --job-name=velltrace-f",
                                             "#SBATCH --array=0-2%3",
                                             "#SBATCH --output=logs/%A_%a.log",
                                             "#SBATCH --open-mode=append",
                                             "#SBATCH --partition=farm",
                                             "#SBATCH --time=1:00:00",
                                             "#SBATCH --cpus-per-task=4",
                                             "#SBATCH --mem=8G",
                                             "#SBATCH --account=proj",
                                             "#SBATCH --qos=high",
                                             "#SBATCH --dependency=afterok:41:40_2",
                                             "#SBATCH --nice=-20",
                                             "#SBATCH --constraint=[r1|r2]&gpu",
                                             "#SBATCH --mail-type=END,FAIL",
                                             "#SBATCH --mail-user=jo@studio.example"};
  EXPECT_EQ(directives, expected);
  // A nice of 0 given is said; what was not asked for is left to Slurm.
  job.slurm = SlurmRequest{};
  job.slurm.nice = 0;
  const std::string plain = WriteJobScript(job);
  EXPECT_NE(plain.find("#SBATCH --nice=0\n"), std::string::npos);
  for (const char* flag : {"--partition", "--time", "--constraint", "--mail", "--qos"}) {
    EXPECT_EQ(plain.find(flag), std::string::npos) << flag;
  }
  // bash -n parses the script without running it, so the made-up paths /v, /s and /o do not have
  // to exist.
  const ProcessResult syntax = RunProcess({"bash", "-n", "-c", script}, "/tmp", 10);
  EXPECT_EQ(syntax.status, 0) << syntax.err;
}

// ---- What a task's log says -------------------------------------------------------

TEST(TaskLog, TimeLimitsAndTheAdviceAfterOne) {
  // A bare number is minutes, but after a day and a dash the first number is hours: "2-12" is 2 *
  // 86400 + 12 * 3600 = 216000. "1-0:30" is one day and 30 minutes, 88200. The two words for no
  // limit give -1.
  const struct {
    const char* text;
    int64_t seconds;
  } limits[] = {{"30", 1800},          {"30:15", 1815},   {"1:30:00", 5400},
                {"2-0", 172800},       {"2-12", 216000},  {"1-0:30", 88200},
                {"1-00:00:10", 86410}, {"UNLIMITED", -1}, {"INFINITE", -1}};
  for (const auto& l : limits) {
    int64_t seconds = 0;
    EXPECT_TRUE(TimeLimitSeconds(l.text, &seconds)) << l.text;
    EXPECT_EQ(seconds, l.seconds) << l.text;
  }
  int64_t seconds = 0;
  EXPECT_FALSE(TimeLimitSeconds("", &seconds));
  EXPECT_FALSE(TimeLimitSeconds("N/A", &seconds));
  // SlurmTime takes seconds and rounds up to whole minutes, so that a limit is not shorter than
  // what was asked for. 6001 s becomes 101 minutes and is written 1:41:00, while 99 minutes stay a
  // plain number.
  EXPECT_EQ(SlurmTime(1), "1");
  EXPECT_EQ(SlurmTime(5940), "99");
  EXPECT_EQ(SlurmTime(6001), "1:41:00");
  EXPECT_EQ(SlurmTime(90000), "1-01:00:00");
  // The arguments are the frames, the seconds per frame and the time limit in seconds. With no
  // frame finished there is no pace to calculate from, so the advice names no number.
  EXPECT_EQ(TimeoutAdvice(10, 0, 300),
            "no frame finished within the time limit: give a longer --time");
  // No limit known, or one that holds no frame: only the time.
  EXPECT_EQ(TimeoutAdvice(10, 20, 0),
            "at 20.0 s a frame, 10 frames need about 6 min: give --time 6");
  // The 80 s limit leaves 20 s after the 60 s of start-up, less than the 30 s reckoned for one
  // frame (20 s and half again), so no chunk size can be offered. The time is 60 + 10 * 30 = 360
  // s, or 6 minutes.
  EXPECT_EQ(TimeoutAdvice(10, 20, 80),
            "at 20.0 s a frame, 10 frames need about 6 min: give --time 6");
  // A frame is reckoned at 60 * 1.5 = 90 s. All 100 need 60 + 9000 = 9060 s, which is 151 minutes;
  // within the limit (3600 - 60) / 90 = 39.3, so 39 frames fit.
  EXPECT_EQ(TimeoutAdvice(100, 60, 3600),
            "at 60.0 s a frame, 100 frames need about 151 min: give --time 2:31:00, or --chunk 39 "
            "within the limit");
}

// A task that hit its time limit: its missing frames in chunks that fit at
// the pace measured (60 s of start-up, half again for a slower node), or one
// frame a task with a longer limit where that cannot fit or was the chunk.
TEST(TaskLog, ATimedOutTaskIsRetriedInChunksThatFitOrWithALongerLimit) {
  // The new chunk is the smallest of what fits, what is missing, and one less than the old chunk.
  // In the "long chunk" row (600 - 60) / 15 = 36 fit. If none fits, or the chunk was already 1,
  // the task gets one frame and the larger of twice the old limit and the time one frame needs:
  // for 400 s that is 60 + 600 = 660, more than 2 * 180.
  const struct {
    const char* row;
    double seconds_per_frame;
    int64_t limit, missing, chunk;
    int64_t new_chunk, new_limit;  // new_limit 0: the same
  } cases[] = {
      {"two frames fit the limit", 40, 180, 2, 4, 2, 0},
      {"the fit is more than is missing", 1, 600, 3, 10, 3, 0},
      {"fewer than the chunk though all would fit", 1, 600, 8, 8, 7, 0},
      {"a long chunk", 10, 600, 50, 100, 36, 0},
      {"not even one frame fits", 100, 120, 3, 4, 1, 240},
      {"one frame a task already", 30, 300, 1, 1, 1, 600},
      {"one frame needs more than twice the limit", 400, 180, 1, 1, 1, 660},
      {"no frame finished", 0, 300, 4, 4, 1, 600},
      {"the limit holds no start-up", 5, 60, 6, 6, 1, 120},
      {"no limit known", 40, 0, 2, 4, 0, 0},
  };
  for (const auto& c : cases) {
    const TimeoutRetry r = RetryAfterTimeout(c.seconds_per_frame, c.limit, c.missing, c.chunk);
    EXPECT_EQ(r.chunk, c.new_chunk) << c.row;
    EXPECT_EQ(r.limit_seconds, c.new_limit) << c.row;
    // The text is there in every case, even when no limit is known and both numbers are 0.
    EXPECT_FALSE(r.what.empty()) << c.row;
  }
  EXPECT_EQ(RetryAfterTimeout(40, 180, 2, 4).what, "in chunks of 2 within its --time 3");
  EXPECT_EQ(RetryAfterTimeout(100, 120, 3, 4).what, "one frame a task, with --time 4");
}

TEST(TaskLog, OnlyTheLastAttemptCountsAndEventsAreNotMessages) {
  // A line with "attempt" in it starts a new attempt and drops the frames before it; the later
  // "task 3 on node n2" line has no attempt number and is an ordinary message. An event whose
  // frame is not a number and a line that is not valid JSON are passed over without spoiling the
  // rest.
  const TaskLog log = ParseTaskLog(
      "velltrace farm: task 3 attempt 1 on node n1\n"
      "{\"event\": \"frame\", \"frame\": 30, \"seconds\": 2.0, \"bytes\": 10}\n"
      "velltrace: error: the first run's\n"
      "velltrace farm: task 3 attempt 2 on node n2\n"
      "{\"event\": \"frame\", \"frame\": 30, \"seconds\": 0, \"skipped\": true}\n"
      "{\"event\": \"frame\", \"frame\": 31, \"seconds\": 4.0, \"bytes\": 10}\n"
      "{\"event\": \"frame\", \"frame\": \"x\"}\n"
      "{not json\n"
      "velltrace: 2/10 frames, frame 31 in 4.0 s, 0.2 frames/s, 0:32 left\n"
      "velltrace farm: task 3 on node n2: cannot see /x\n"
      "slurmstepd-n2: error: *** JOB 9 ON n2 CANCELLED ***\n");
  EXPECT_EQ(log.attempts, 2);
  EXPECT_EQ(FrameNumbers(log.frames), (std::vector<int64_t>{30, 31}));
  // Only frame 31 of the last attempt counts. Taking in the skipped frame would halve the pace to
  // 2.0, and the time limits advised from it would be too short.
  EXPECT_EQ(SecondsPerFrame(log.frames), 4.0);  // the skipped frame took no time
  // The last message is the farm's own line. The slurmstepd line that comes after it does not take
  // its place.
  EXPECT_EQ(log.last, "velltrace farm: task 3 on node n2: cannot see /x");
  EXPECT_EQ(ParseTaskLog("").attempts, 0);
}

// ---- Chunks --------------------------------------------------------------------

TEST(Chunks, CutTheMissingFramesInOrderAsFewRunsAsPossible) {
  // A chunk is filled by the number of frames, not by ranges, so {1, 2, 3, 5, 6} in twos gives "3
  // 5" as one chunk across the gap. An empty list gives no chunks at all.
  const struct {
    std::vector<int64_t> frames;
    int64_t per_chunk;
    std::vector<std::string> chunks;
  } cases[] = {
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 6, {"0-5", "6-11"}},
      {{7, 19}, 6, {"7 19"}},  // two frames lost from a sequence: one task
      {{1, 2, 3, 5, 6}, 2, {"1-2", "3 5", "6"}},
      {{4}, 100, {"4"}},
      {{}, 6, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const Chunk& chunk : PlanChunks(c.frames, c.per_chunk)) {
      got.push_back(RangesText(chunk));
      // The text has to survive a round trip, as it is also the form in which ranges are read
      // back.
      Chunk back;
      ASSERT_TRUE(ParseRanges(got.back(), &back));
      EXPECT_EQ(RangesText(back), got.back());
    }
    EXPECT_EQ(got, c.chunks);
  }
  Chunk c;
  // Refused are empty text, a range that runs backwards, doubled separators, negative numbers and
  // a range with no end.
  for (const char* bad : {"", "a", "5-3", "1--2", "1  2", "-1", "1-"}) {
    EXPECT_FALSE(ParseRanges(bad, &c)) << bad;
  }
}

// ---- What Slurm says -------------------------------------------------------------

TEST(SlurmAnswers, QueueLinesBecomeTaskStates) {
  // As squeue --Format prints them: the last field padded.
  const TaskStates s = ParseQueue(
      "0|COMPLETED|farmnode|0|5:00|None                \n1|RUNNING|farmnode|2|1:00:00|None\n"
      "2|PENDING||1|UNLIMITED|BeginTime           \nN/A|PENDING||0|5:00|None\ngarbage\n");
  // Of the five lines two are dropped: the one whose index is N/A and the one without fields. The
  // other fields are state, node, number of restarts, time limit and reason, where the reason
  // "None" is stored as empty.
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s.at(0).state, "COMPLETED");
  EXPECT_EQ(s.at(1).node, "farmnode");
  EXPECT_EQ(s.at(2).reason, "BeginTime");
  EXPECT_EQ(s.at(0).reason, "");
  EXPECT_EQ(s.at(0).attempt, 1);
  EXPECT_EQ(s.at(1).attempt, 3);  // restarted twice
  EXPECT_EQ(s.at(1).time_limit, "1:00:00");
}

// A task whose node failed ends in the completion log as NODE_FAIL while
// Slurm runs it again: the queue's later attempt is what it is now.
TEST(SlurmAnswers, ARequeuedTaskIsTheQueuesLaterAttempt) {
  const std::string node_fail =
      "JobId=5 JobState=NODE_FAIL NodeList=n1 TimeLimit=5 ArrayJobId=1 ArrayTaskId=0 "
      "ExitCode=0:0 \n";
  const std::string completed =
      "JobId=5 JobState=COMPLETED NodeList=n2 TimeLimit=5 ArrayJobId=1 ArrayTaskId=0 "
      "ExitCode=0:0 \n";
  // The queue's attempt is its restart count plus one; the log's is the number of endings it holds
  // for the task. A later attempt in the queue wins, and the log's state moves to requeued_after.
  // At the same attempt the log's ending stands, so a task still shown as COMPLETING counts as
  // COMPLETED.
  const struct {
    const char* row;
    std::string log, queue;
    const char* state;
    const char* node;
    int attempt;
    const char* requeued_after;
  } cases[] = {
      {"waits to run again", node_fail, "0|PENDING||1|5:00|BeginTime", "PENDING", "", 2,
       "NODE_FAIL"},
      {"runs again elsewhere", node_fail, "0|RUNNING|n2|1|5:00|None", "RUNNING", "n2", 2,
       "NODE_FAIL"},
      {"the queue lags the log's ending", completed, "0|COMPLETING|n2|0|5:00|None", "COMPLETED",
       "n2", 1, ""},
      {"ended again, the queue forgot", node_fail + completed, "", "COMPLETED", "n2", 2,
       "NODE_FAIL"},
      {"ended again, the queue still knows", node_fail + completed, "0|COMPLETED|n2|1|5:00|None",
       "COMPLETED", "n2", 2, "NODE_FAIL"},
      {"requeued, no completion log", "", "0|RUNNING|n3|1|5:00|None", "RUNNING", "n3", 2, ""},
  };
  for (const auto& c : cases) {
    const TaskStates s = MergeStates(ParseCompletionLog(c.log, "1"), ParseQueue(c.queue));
    // An ASSERT, because at(0) below would throw if the task were missing and the remaining rows
    // would not be tried.
    ASSERT_EQ(s.count(0), 1u) << c.row;
    EXPECT_EQ(s.at(0).state, c.state) << c.row;
    EXPECT_EQ(s.at(0).node, c.node) << c.row;
    EXPECT_EQ(s.at(0).attempt, c.attempt) << c.row;
    EXPECT_EQ(s.at(0).requeued_after, c.requeued_after) << c.row;
    EXPECT_FALSE(s.at(0).time_limit.empty()) << c.row;  // for a time limit's advice
  }
}

TEST(SlurmAnswers, TheCompletionLogGivesTheLastEndingOfEachTaskOfTheJob) {
  // As jobcomp/filetxt writes them, a trailing space included.
  const std::string log =
      "JobId=3 UserId=root(0) GroupId=root(0) Name=velltrace-f JobState=FAILED Partition=farm "
      "TimeLimit=5 StartTime=2026-12-24T06:12:21 EndTime=2026-12-24T06:12:22 NodeList=node1 "
      "NodeCnt=1 ProcCnt=1 WorkDir=/my shots/f.farm ReservationName= Tres=cpu=1,mem=1G,node=1 "
      "Account= QOS= WcKey= Cluster=unknown ArrayJobId=1 ArrayTaskId=1 DerivedExitCode=0:0 "
      "ExitCode=2:0 \n"
      "JobId=4 UserId=root(0) JobState=COMPLETED NodeList=node2 ArrayJobId=1 ArrayTaskId=1 "
      "ExitCode=0:0 \n"
      "JobId=9 UserId=root(0) JobState=FAILED NodeList=node3 ArrayJobId=11 ArrayTaskId=0 "
      "ExitCode=1:0 \n"
      "JobId=5 UserId=root(0) JobState=TIMEOUT NodeList=node1 ArrayJobId=1 ArrayTaskId=0 "
      "ExitCode=0:15 \n";
  const TaskStates s = ParseCompletionLog(log, "1");
  // Four records come down to two tasks. The two endings of task 1 fold into the later one, and
  // the record with ArrayJobId=11 is left out: the id must match whole, not merely begin with "1".
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s.at(1).state, "COMPLETED");  // requeued, then done
  EXPECT_EQ(s.at(1).node, "node2");
  EXPECT_EQ(s.at(0).state, "TIMEOUT");
  EXPECT_EQ(s.at(0).exit_code, "0:15");
  EXPECT_TRUE(ParseCompletionLog(log, "9").empty());  // a job id, not an array's
}

TEST(SlurmAnswers, TheConfigNamesTheCompletionLogOnlyWhenItIsText) {
  // The keys are padded with spaces before the equals sign and must come out trimmed, while a
  // space inside a value, as in "job comp.log", has to stay. The heading line has no equals sign.
  const SlurmConfig config = ParseConfig(
      "Configuration data as of 2026-12-24T06:12:19\n"
      "JobCompLoc              = /var/log/slurm/job comp.log\n"
      "JobCompType             = jobcomp/filetxt\n"
      "MaxArraySize            = 1001\n"
      "SLURM_VERSION           = 22.05.8\n");
  EXPECT_EQ(config.at("MaxArraySize"), "1001");
  EXPECT_EQ(CompletionLogPath(config), "/var/log/slurm/job comp.log");
  // A location alone is not enough. With another completion type there is no text file to read, so
  // the path is empty, just as it is for a configuration without these keys.
  EXPECT_EQ(CompletionLogPath(ParseConfig("JobCompLoc = x\nJobCompType = jobcomp/none\n")), "");
  EXPECT_EQ(CompletionLogPath({}), "");
}

TEST(SlurmAnswers, ActiveStatesAreThoseThatMayStillWrite) {
  // COMPLETING belongs here although the program itself may have ended, since its task is not yet
  // over for Slurm. The empty state in the second list, a task about which nothing is known, is
  // not active.
  for (const char* s : {"PENDING", "RUNNING", "COMPLETING", "CONFIGURING", "SUSPENDED"}) {
    EXPECT_TRUE(IsActive(s)) << s;
  }
  for (const char* s :
       {"COMPLETED", "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "", "OUT_OF_MEMORY"}) {
    EXPECT_FALSE(IsActive(s)) << s;
  }
}

// ---- Running programs --------------------------------------------------------------

TEST(RunProcess, ReportsStatusOutputTimeoutsAndMissingPrograms) {
  ProcessResult r = RunProcess({"bash", "-c", "echo out; echo err >&2; exit 3"}, "", 10);
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  // The description is taken from what the program wrote to stderr, without the line break at its
  // end, in preference to the bare status.
  EXPECT_EQ(DescribeFailure("x", r), "x: err");

  r = RunProcess({"pwd"}, "/usr", 10);
  EXPECT_EQ(r.out, "/usr\n");

  // More than a pipe holds, on both streams at once, arrives whole.
  r = RunProcess({"bash", "-c", "head -c 300000 /dev/zero | tee /dev/stderr"}, "", 10);
  // The two streams have to be read together. If one were read to its end first, the child would
  // block on the other pipe once that was full, and neither side would go on.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(300000, '\0'));
  EXPECT_EQ(r.err, std::string(300000, '\0'));

  r = RunProcess({"sleep", "30"}, "", 1);
  // A program stopped by the time limit did start, so `started` stays true and timed_out is what
  // tells the two cases apart.
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(DescribeFailure("sleep", r), "sleep did not answer in time");

  r = RunProcess({"velltrace-no-such-program"}, "", 10);
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.err.find("cannot run velltrace-no-such-program"), std::string::npos);

  r = RunProcess({"pwd"}, "/no/such/folder", 10);
  // A working folder that does not exist counts as a program that was not started, not as one that
  // ran and failed.
  EXPECT_FALSE(r.started);
}

TEST_F(TempDir, RunProcessFeedsInputAndFindsProgramsOnlyInAbsoluteFolders) {
  // More than a pipe holds, and a program that never reads its input.
  const std::string input(300000, 'x');
  ProcessResult r = RunProcess({"wc", "-c"}, "", 10, input);
  EXPECT_EQ(r.out, "300000\n");
  // `true` exits without reading, so the write meets a closed pipe. That must neither end the
  // calling process through SIGPIPE nor turn the program's status 0 into a failure.
  r = RunProcess({"true"}, "", 10, input);
  EXPECT_EQ(r.status, 0);
  setenv("VELLTRACE_DROP", "gone", 1);
  // The last argument lists variables to leave out of the child's environment. The variable is set
  // in this process when the child starts, so the empty brackets show that it was removed on the
  // way.
  r = RunProcess({"bash", "-c", "echo \"[$VELLTRACE_DROP]\""}, "", 10, "", {"VELLTRACE_DROP"});
  unsetenv("VELLTRACE_DROP");
  EXPECT_EQ(r.out, "[]\n");

  Write(dir_ / "velltrace-here", "#!/bin/sh\necho ran\n", fs::perms::owner_all);
  const std::string path = getenv("PATH");
  // "." now leads PATH and the child's working folder holds the program, so a plain PATH search
  // would run it. Relative entries have to be skipped, as otherwise the folder one happens to be
  // in would decide which program runs.
  setenv("PATH", (".:" + path).c_str(), 1);
  r = RunProcess({"velltrace-here"}, dir_.string(), 10);
  const std::string found = FindProgram("sh");
  // The real PATH is put back before the results are checked, so that a failed check cannot leave
  // the changed one to the tests that follow.
  setenv("PATH", path.c_str(), 1);
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.err.find("not found in the absolute folders of PATH"), std::string::npos) << r.err;
  EXPECT_EQ(found.front(), '/');
}

// ---- Which frames are done -----------------------------------------------------------

class Survey : public TempDir {
 protected:
  // Writes a small valid image, so that a frame counts as broken only through what a test does to
  // the file afterwards.
  void Frame(const fs::path& p) {
    Image image;
    image.width = 4;
    image.height = 2;
    image.type = SampleType::kF32;
    // Width 4 times height 2 times four channels, all of one value.
    image.f32.assign(size_t{4} * 2 * 4, 0.75f);
    std::string error;
    ASSERT_TRUE(WriteImageAtomic(image, p.string(), &error)) << error;
  }
};

TEST_F(Survey, AFrameIsDoneOnlyWhenEveryFileReadsBackWhole) {
  FramePattern frame, twin;
  std::string error;
  // EXR: libpng's error exit through OpenImageIO leaks, which LeakSanitizer
  // would take for ours.
  ASSERT_TRUE(FramePattern::Parse((dir_ / "f_####.exr").string(), &frame, &error));
  twin = frame.WithSuffixBeforeExtension("_without");
  // Frames 0 and 4 get both files and stay whole. Frame 2 gets no twin, frame 3 gets neither file,
  // and 6 is never written although the survey asks for it.
  for (int f : {0, 1, 2, 4, 5}) Frame(frame.Format(f));
  for (int f : {0, 1, 4, 5}) Frame(twin.Format(f));
  // Frame 1 cut short, as a copy that ran out of disk would be; frame 5's
  // twin is a dangling link; frame 3 never started but left a temporary file.
  fs::resize_file(frame.Format(1), fs::file_size(frame.Format(1)) / 2);
  fs::remove(twin.Format(5));
  fs::create_symlink(dir_ / "gone.png", twin.Format(5));
  std::string temp3, other;
  // CreateTemp works relative to an open folder and returns an open descriptor, closed here at
  // once because only the file left behind matters. The second temporary belongs to other.exr, a
  // name outside both patterns, and must not be reported.
  const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ::close(CreateTemp(dir, fs::path(frame.Format(3)).filename(), &temp3));
  ::close(CreateTemp(dir, "other.exr", &other));
  ::close(dir);

  const FrameSurvey s = SurveyFrames({frame, twin}, 0, 6, 3);
  EXPECT_EQ(s.whole, (std::vector<int64_t>{0, 4}));
  EXPECT_EQ(s.missing, (std::vector<int64_t>{2, 3, 6}));  // 2 lacks its twin
  // Broken and missing are kept apart: a frame with a file that is there but does not read back is
  // broken, and a dangling link counts as being there. Each frame lands in just one of the three
  // lists.
  EXPECT_EQ(s.broken_frames, (std::vector<int64_t>{1, 5}));
  ASSERT_EQ(s.broken.size(), 2u);
  EXPECT_NE(s.broken[0].find("f_0001.exr"), std::string::npos) << s.broken[0];
  EXPECT_EQ(s.leftovers, (std::vector<std::string>{(dir_ / temp3).string()}));

  const FrameSurvey only = SurveyFrames({frame}, 4, 4, 1);
  EXPECT_EQ(only.whole, (std::vector<int64_t>{4}));
  EXPECT_TRUE(only.leftovers.empty());  // frame 3 is outside 4-4
}

TEST(FrameList, ShowsRunsAndCutsLongLists) {
  EXPECT_EQ(FrameListText({3, 7, 8, 9, 12}), "3, 7-9, 12");
  EXPECT_EQ(FrameListText({}), "");
  // The limit counts the runs shown, but the rest is counted in frames: after "1" and "3" there
  // remain 5, 7 and 8, which are two runs and three frames.
  EXPECT_EQ(FrameListText({1, 3, 5, 7, 8}, 2), "1, 3 and 3 more");
}

// ---- The farm's files --------------------------------------------------------------

TEST(FarmName, IsTheFileNameWithoutFrameFieldOrExtension) {
  // A separator left hanging where the frame field stood is dropped at either end, but those
  // inside the name stay, as in "x--y". Only the last extension goes, so "shot.v2" keeps its dot,
  // and a pattern with nothing besides the field falls back to "frames".
  const struct {
    const char* pattern;
    const char* name;
  } cases[] = {{"out/frame_####.png", "frame"},
               {"/a/####.exr", "frames"},
               {"####_beauty.exr", "beauty"},
               {"shot.v2.%04d.tif", "shot.v2"},
               {"/a/b.c/x-###-y.png", "x--y"}};
  for (const auto& c : cases) {
    FramePattern p;
    std::string error;
    ASSERT_TRUE(FramePattern::Parse(c.pattern, &p, &error)) << c.pattern;
    EXPECT_EQ(FarmName(p), c.name) << c.pattern;
  }
}

TEST(SameRender, IgnoresOnlyWhatLeavesPixelsAlone) {
  const nlohmann::json a = {{"samples", "16"}, {"frames", "0-23"}, {"threads", "4"}};
  // Frames, threads and quiet may differ, be absent or be present on one side only. The other two
  // cases show that a changed value counts as a difference, and so does an option that the first
  // set does not have.
  EXPECT_TRUE(SameRender(a, {{"samples", "16"}, {"frames", "0-47"}, {"quiet", "on"}}));
  EXPECT_FALSE(SameRender(a, {{"samples", "32"}, {"frames", "0-23"}}));
  EXPECT_FALSE(SameRender(a, {{"samples", "16"}, {"depth", "16"}}));
}

TEST(FarmRecord, RoundTripsAndRefusesWhatItDidNotWrite) {
  FarmRecord r;
  r.plugin = "/v/Mirevo.so";
  r.outputs = {"/o/f_####.png", "/o/f_####_without.png"};
  r.first = 2;
  r.last = 30;
  // The first job's frames are cut into "2-4" and "9", which is why chunks[1] is compared with "9"
  // below.
  r.jobs = {FarmJob{"12", PlanChunks({2, 3, 4, 9}, 3), ""},
            FarmJob{"15", PlanChunks({9}, 3), "after TIMEOUT of job 12: task 1"}};
  r.flags = {{"chunk", 3}, {"time", "10"}};
  r.retry_jobs = {"13"};
  r.frames = {2, 3, 4, 9, 30};
  r.scene_sha256 = Sha256Hex("{}\n");
  r.pending = true;
  r.submit = PendingSubmit{"velltrace-f", "velltrace-farm-1", PlanChunks({30}, 3), 1767225600};
  FarmRecord back;
  std::string error;
  // The record goes through text and back, as it does when it is kept in a file, so a value that
  // JSON text cannot carry would show up here.
  ASSERT_TRUE(RecordFromJson(nlohmann::json::parse(RecordToJson(r).dump()), &back, &error))
      << error;
  EXPECT_EQ(back.plugin, r.plugin);
  EXPECT_EQ(back.outputs, r.outputs);
  EXPECT_EQ(back.last, 30);
  ASSERT_EQ(back.jobs.size(), 2u);
  EXPECT_EQ(RangesText(back.jobs[0].chunks[1]), "9");
  EXPECT_EQ(back.jobs[1].note, r.jobs[1].note);
  EXPECT_EQ(back.flags, r.flags);
  EXPECT_EQ(back.retry_jobs, r.retry_jobs);
  EXPECT_EQ(back.frames, r.frames);
  // Compared with a digest spelled out, not with r.scene_sha256, so that the hash function is
  // checked along with the round trip.
  EXPECT_EQ(back.scene_sha256, "ca3d163bab055381827226140568f3bef7eaac187cebd76878e0b63e9e442356");
  EXPECT_TRUE(back.pending);
  EXPECT_EQ(back.submit.comment, "velltrace-farm-1");
  EXPECT_EQ(back.submit.since, 1767225600);
  EXPECT_EQ(RangesText(back.submit.chunks[0]), "30");
  // What a hand-edited or damaged farm.json may hold instead, key by key.
  const nlohmann::json good = RecordToJson(r);
  // Takes the good record and replaces one key, so that key is the only reason for a refusal. A
  // new rule for the record can be tested by adding one line to the list below.
  auto with = [&](const char* key, const nlohmann::json& value) {
    nlohmann::json doc = good;
    doc[key] = value;
    return doc;
  };
  auto job = [](const char* id, const nlohmann::json& chunks) {
    return nlohmann::json::array({{{"id", id}, {"chunks", chunks}}});
  };
  // The ids with ";" or "../" are refused since an id may go on into commands and paths. The huge
  // ranges must be turned down by their bounds: a list of that many frames could not be held in
  // memory. Frames "50-60" are well formed, but lie outside the record's 2 to 30.
  const nlohmann::json bad[] = {
      nlohmann::json::object(),
      nlohmann::json::array(),
      with("outputs", nlohmann::json::array()),
      with("outputs", {"/o/f.png"}),  // no frame field
      with("first", 40),              // after the last
      with("first", "0"),
      with("retry_jobs", {"13;rm"}),
      with("last", 99999999999),  // more frames than any render has
      with("jobs", job("1", {"x"})),
      with("jobs", job("1", {"0-9223372036854775806"})),
      with("jobs", job("1;x", nlohmann::json::array())),
      with("jobs", job("../x", nlohmann::json::array())),
      with("jobs", {1}),
      with("frames", "x"),
      with("frames", "50-60"),  // none of first..last
      with("pending_submit", {{"job_name", "j"}, {"comment", "c"}, {"chunks", {"9-x"}}}),
      with("pending_submit", {{"job_name", "j"}}),
  };
  for (const nlohmann::json& doc : bad) {
    EXPECT_FALSE(RecordFromJson(doc, &back, &error)) << doc.dump();
  }
}

TEST_F(TempDir, FilesAreWrittenWholeOrNotAtAll) {
  std::string error;
  const std::string path = (dir_ / "job.sh").string();
  ASSERT_TRUE(WriteFileAtomic(path, "#!/bin/bash\n", 0755, &error)) << error;
  // The mode asked for has to be on the finished file exactly, including read and execute for
  // others, since the script is run from it.
  EXPECT_EQ((fs::status(path).permissions() & fs::perms::all),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  // Writing over an existing file replaces all of it: the shorter new text leaves nothing of the
  // old one behind.
  ASSERT_TRUE(WriteFileAtomic(path, "second", 0644, &error));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "second");
  // Folders that are missing are not created. The write fails and the error names the full path.
  EXPECT_FALSE(WriteFileAtomic((dir_ / "no/such/folder/x").string(), "x", 0644, &error));
  EXPECT_NE(error.find("no/such/folder/x"), std::string::npos) << error;
  // Only job.sh is left in the folder, so neither the successful writes nor the failed one leave a
  // temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // A full disk, through the hook every output writes through: said as for
  // frames and movies, and what was there stays.
  SetFileWriteForTesting([](int, const void*, size_t, off_t) -> ssize_t { return 0; });
  EXPECT_FALSE(WriteFileAtomic(path, "third", 0644, &error));
  // The hook applies to the whole process, so it is taken out right after the one call that needs
  // it and before any check; otherwise later writes would fail too.
  SetFileWriteForTesting(nullptr);
  EXPECT_EQ(error, "cannot write " + path + ": No space left on device");
  std::ifstream again(path);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()),
            "second");
  // The temporary file of the failed write has to be gone as well, so that a full disk does not
  // fill up further with partial copies.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vcli
