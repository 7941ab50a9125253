// velltrace farm spawned as a user runs it, with stand-ins for sbatch, squeue
// and scontrol that answer as Slurm does and write down how they were called:
// the files a submit leaves, what it refuses, and what status reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/farm/job_script.h"
#include "cli/farm/process.h"
#include "media/output_file.h"

namespace vcli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Farm : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velltrace-farm-e2e.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "fake");
    for (const char* tool : {"sbatch", "squeue", "scontrol", "scancel"}) {
      const fs::path p = dir_ / "bin" / tool;
      std::ofstream(p) << "#!/bin/bash\n"
                          "f="
                       << (dir_ / "fake").string() << "/" << tool
                       << "\n"
                          "printf '%s|%s\\n' \"$PWD\" \"$*\" >>\"$f.calls\"\n"
                          "cat >\"$f.stdin\"\n"
                          "env | grep '^SBATCH_' >\"$f.env\"\n"
                          "[ -x \"$f.sh\" ] && exec \"$f.sh\" \"$@\"\n"
                          "[ -f \"$f.out\" ] && cat \"$f.out\"\n"
                          "[ -f \"$f.err\" ] && cat \"$f.err\" >&2\n"
                          "exit $(cat \"$f.rc\" 2>/dev/null || echo 0)\n";
      fs::permissions(p, fs::perms::owner_all);
    }
    // Until told otherwise: a cluster that has never heard of any job.
    Answer("squeue", "", "slurm_load_jobs error: Invalid job id specified\n", 1);
    Answer("sbatch", "42;cluster\n", "", 0);
    Answer("scontrol", "JobCompType             = jobcomp/none\n", "", 0);
    old_path_ = getenv("PATH");
    setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }

  void Answer(const std::string& tool, const std::string& out, const std::string& err, int rc) {
    const fs::path f = dir_ / "fake" / tool;
    std::ofstream(f.string() + ".out") << out;
    std::ofstream(f.string() + ".err") << err;
    std::ofstream(f.string() + ".rc") << rc;
  }
  std::string Calls(const std::string& tool) { return Slurp(dir_ / "fake" / (tool + ".calls")); }
  // A cluster that keeps a job-completion log as text, holding `text`.
  void CompletionLog(const std::string& text) {
    const fs::path log = dir_ / "jobcomp.log";
    std::ofstream(log) << text;
    Answer("scontrol",
           "JobCompLoc              = " + log.string() +
               "\nJobCompType             = jobcomp/filetxt\n",
           "", 0);
  }

  ProcessResult Velltrace(std::vector<std::string> args) {
    args.insert(args.begin(), VELLTRACE_CLI);
    return RunProcess(args, dir_.string(), 120);
  }
  // A small sequence of 10 frames into out/, with an image layer.
  std::vector<std::string> Submit(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {
        "farm",      "submit", "--size",        "64x36",       "--frames", "0-9",
        "--samples", "4",      "--layer-image", "layer_0.png", "--output", "out/f_####.png",
        "--chunk",   "4"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // Frames of the frozen scene rendered here, run from `cwd`.
  void RenderFrozen(const fs::path& farm, const std::string& frames, const fs::path& cwd = {}) {
    const ProcessResult r =
        RunProcess({VELLTRACE_CLI, "render", "--scene", (farm / "scene.json").string(), "--frames",
                    frames, "--quiet"},
                   (cwd.empty() ? dir_ : cwd).string(), 120);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void MakeLayer() {
    const ProcessResult r = Velltrace(
        {"render", "--size", "16x16", "--frames", "0", "--output", "layer_#.png", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  fs::path dir_;
  std::string old_path_;
};

TEST_F(Farm, DryRunPrintsTheScriptAndWritesNothing) {
  MakeLayer();
  const ProcessResult r = Velltrace(Submit({"--dry-run",
                                            "--time",
                                            "30",
                                            "--cpus-per-task",
                                            "2",
                                            "--max-running",
                                            "2",
                                            "--account",
                                            "proj",
                                            "--dependency",
                                            "afterok:41",
                                            "--retries",
                                            "2",
                                            "--nice=-5",
                                            "--constraint",
                                            "avx2&bigmem",
                                            "--mail-type",
                                            "END,FAIL",
                                            "--mail-user",
                                            "jo@studio.example"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("#SBATCH --array=0-2%2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("#SBATCH --account=proj\n"), std::string::npos);
  EXPECT_NE(r.out.find("#SBATCH --dependency=afterok:41\n"), std::string::npos);
  EXPECT_NE(r.out.find("retries=2\n"), std::string::npos);
  EXPECT_NE(r.out.find("#SBATCH --nice=-5\n#SBATCH --constraint=avx2&bigmem\n"
                       "#SBATCH --mail-type=END,FAIL\n#SBATCH --mail-user=jo@studio.example\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("#SBATCH --time=30\n"), std::string::npos);
  EXPECT_NE(r.out.find("#SBATCH --cpus-per-task=2\n"), std::string::npos);
  EXPECT_NE(r.out.find("2) frames='8-9'"), std::string::npos);
  EXPECT_NE(r.out.find("'" + (dir_ / "layer_0.png").string() + "'"), std::string::npos);
  EXPECT_NE(r.err.find("3 tasks for 10 frames"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  EXPECT_EQ(Calls("sbatch"), "");
}

TEST_F(Farm, BadInputIsRefusedBeforeAnythingIsWritten) {
  MakeLayer();
  const struct {
    std::vector<std::string> args;
    const char* names;
  } cases[] = {
      {{"--chunk", "0"}, "--chunk"},
      {{"--chunk", "4x"}, "--chunk"},
      {{"--time", "1;touch pwned"}, "--time"},
      {{"--mem", "8GB"}, "--mem"},
      {{"--partition", "a b"}, "--partition"},
      {{"--partition", "farm\n#SBATCH --uid=0"}, "--partition"},
      {{"--cpus-per-task", "0"}, "--cpus-per-task"},
      {{"--account", "a b"}, "--account"},
      {{"--qos", "high\n#SBATCH --uid=0"}, "--qos"},
      {{"--dependency", "afterok:1;touch pwned"}, "--dependency"},
      {{"--max-running", "0"}, "--max-running"},
      {{"--retries", "-1"}, "--retries"},
      {{"--nice", "2147483646"}, "--nice"},
      {{"--nice", "ten"}, "--nice"},
      {{"--constraint", "a&&b"}, "--constraint"},
      {{"--constraint", "gpu\n#SBATCH --uid=0"}, "--constraint"},
      {{"--mail-type", "END,DONE"}, "--mail-type"},
      {{"--mail-user", "jo@x;touch pwned"}, "--mail-user"},
      {{"--mail-user", "jo@studio.example"}, "--mail-type"},  // no event: no mail
      {{"--contact-sheet", "sheet.png"}, "--contact-sheet"},
      {{"--overwrite"}, "--overwrite"},  // tasks never replace a frame
      {{"--layer-image", "no_such.png"}, "--layer-image"},
      {{"--samples", "100000"}, "--samples"},
      {{"--plugin", "no/such/Mirevo.so"}, "--plugin"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = Velltrace(Submit(c.args));
    EXPECT_EQ(r.status, 2) << c.names << ": " << r.err;
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_EQ(Calls("sbatch"), "");
}

// Slips in farm's subcommands and flags are named as render's are, with the
// nearest name, before anything is looked at.
TEST_F(Farm, SlipsAreNamedWithTheNearestName) {
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"farm", "sbumit"}, "unknown subcommand \"sbumit\" (did you mean \"submit\"?)"},
      {{"farm"}, "velltrace farm needs a subcommand"},
      {{"farm", "submit", "--chnk", "4"}, "unknown flag --chnk (did you mean --chunk?)"},
      // Named first, before what else is wrong: a bad value, a missing argument.
      {{"farm", "submit", "--chunk", "0", "--chnk", "4"}, "unknown flag --chnk"},
      {{"farm", "status", "--bogus"}, "unknown flag --bogus"},
      {{"farm", "submit", "--sampels=4"}, "unknown flag --sampels (did you mean --samples?)"},
      {{"farm", "submit", "--chunk", "4x"}, "--chunk: \"4x\" is not a whole number from 1 to"},
      {{"farm", "status", "out", "more"}, "unexpected argument \"more\""},
      {{"farm", "submit", "--dry-run=maybe"}, "--dry-run: must be true or false"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = Velltrace(c.args);
    EXPECT_EQ(r.status, 2) << c.says << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(Calls("sbatch"), "");
}

// Submit's help is render's table too: the controls as the module given
// registers them, and where they come from when it cannot be loaded.
TEST_F(Farm, SubmitHelpShowsTheControlsOfTheModuleGiven) {
  setenv("COLUMNS", "400", 1);  // one line per flag
  const ProcessResult ours = Velltrace({"farm", "submit", "--help"});
  const ProcessResult none = Velltrace({"farm", "submit", "--plugin", "no/such.so", "--help"});
  unsetenv("COLUMNS");
  ASSERT_EQ(ours.status, 0) << ours.err;
  EXPECT_NE(ours.out.find("Motion Blur Samples, 1 to 255 (default 8)"), std::string::npos);
  EXPECT_NE(ours.out.find("--chunk N                 frames per array task, 1 to 1000000 "
                          "(default 10)"),
            std::string::npos)
      << ours.out;
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.out.find("Motion Blur Samples (default as the effect registers it"),
            std::string::npos)
      << none.out;
}

TEST_F(Farm, SubmitFreezesTheSceneBesideTheOutputsAndStatusFollowsTheFrames) {
  MakeLayer();
  ProcessResult r = Velltrace(Submit({"--no-clobber"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "42\n");  // only the id: job=$(velltrace farm submit ...)
  const fs::path farm = dir_ / "out" / "f.farm";
  // The script's bytes on sbatch's standard input, never a file it reads by name.
  EXPECT_EQ(Calls("sbatch"), farm.string() + "|--parsable\n");
  EXPECT_EQ(Slurp(dir_ / "fake" / "sbatch.stdin"), Slurp(farm / "job.sh"));
  EXPECT_TRUE(fs::is_directory(farm / "logs"));
  EXPECT_NE(Slurp(farm / "job.sh").find("#SBATCH --array=0-2"), std::string::npos);
  const json scene = json::parse(Slurp(farm / "scene.json"));
  EXPECT_EQ(scene["layer-image"], (dir_ / "layer_0.png").string());
  EXPECT_EQ(scene["output"], (dir_ / "out" / "f_####.png").string());
  EXPECT_FALSE(scene.contains("plugin"));  // code is named on the command line only
  // Written by the option table, typed as a person would write the scene.
  EXPECT_EQ(scene["samples"], 4);
  EXPECT_EQ(scene["size"], json::array({64, 36}));
  EXPECT_FALSE(scene.contains("no-clobber"));  // the script says it, once
  const json record = json::parse(Slurp(farm / "farm.json"));
  EXPECT_TRUE(fs::path(record["plugin"].get<std::string>()).is_absolute());
  EXPECT_NE(Slurp(farm / "job.sh").find("plugin='" + record["plugin"].get<std::string>() + "'"),
            std::string::npos);
  EXPECT_EQ(record["jobs"][0]["id"], "42");
  EXPECT_EQ(record["jobs"][0]["chunks"][2], "8-9");

  r = Velltrace({"farm", "status", "out"});
  EXPECT_EQ(r.status, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("0 of 10 whole, 10 missing (0-9)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("job 42: 3 tasks: 3 UNKNOWN"), std::string::npos) << r.out;

  // The frozen scene renders on its own, from anywhere.
  fs::create_directories(dir_ / "elsewhere");
  ASSERT_NO_FATAL_FAILURE(RenderFrozen(farm, "0-6", dir_ / "elsewhere"));
  // The queue remembers the job: task 2 still runs, 0 and 1 are done.
  Answer("squeue",
         "0|COMPLETED|n1|0|10:00|None\n1|COMPLETED|n2|0|10:00|None\n2|RUNNING|n3|0|10:00|None\n",
         "", 0);
  r = Velltrace({"farm", "status", (farm).string()});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("7 of 10 whole, 3 missing (7-9)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2 COMPLETED, 1 RUNNING"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("task 2 (frames 8-9): RUNNING on n3"), std::string::npos) << r.out;

  // While a task may still write, a second submit would render frames twice.
  r = Velltrace(Submit());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("job 42 of these frames is still RUNNING"), std::string::npos) << r.err;

  // Once it has ended: only the missing frames, in one task.
  Answer("squeue", "", "slurm_load_jobs error: Invalid job id specified\n", 1);
  Answer("sbatch", "43\n", "", 0);
  r = Velltrace(Submit());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "43\n");
  EXPECT_NE(Slurp(farm / "job.sh").find("0) frames='7-9'"), std::string::npos);
  EXPECT_NE(r.err.find("7 already whole"), std::string::npos) << r.err;

  // Other settings into the same frames: refused, nothing submitted.
  r = Velltrace(Submit({"--depth", "16"}));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("other settings"), std::string::npos) << r.err;
  // Or another build of the effect.
  fs::copy_file(record["plugin"].get<std::string>(), dir_ / "Mirevo.so");
  r = Velltrace(Submit({"--plugin", "Mirevo.so"}));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("were rendered with " + record["plugin"].get<std::string>()),
            std::string::npos)
      << r.err;

  ASSERT_NO_FATAL_FAILURE(RenderFrozen(farm, "7-9"));
  r = Velltrace({"farm", "status", "out"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("10 of 10 whole"), std::string::npos) << r.out;
  r = Velltrace(Submit());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("nothing to submit"), std::string::npos) << r.err;
  const std::string calls = Calls("sbatch");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 2) << calls;
}

// Farm folders frozen by earlier versions hold every value as text; they are
// the same render as the typed values frozen now.
TEST_F(Farm, ASceneFrozenAsTextIsTheSameRender) {
  MakeLayer();
  ProcessResult r = Velltrace(Submit());
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path scene_file = dir_ / "out" / "f.farm" / "scene.json";
  json scene = json::parse(Slurp(scene_file));
  for (auto it = scene.begin(); it != scene.end(); ++it) {
    if (it.key() == "size") {
      *it = std::to_string((*it)[0].get<int>()) + "x" + std::to_string((*it)[1].get<int>());
    } else if (it->is_number()) {
      *it = it->dump();
    }
  }
  ASSERT_EQ(scene["samples"], "4");
  std::ofstream(scene_file) << scene.dump(2);
  Answer("squeue", "", "slurm_load_jobs error: Invalid job id specified\n", 1);
  Answer("sbatch", "43\n", "", 0);
  r = Velltrace(Submit());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "43\n");
  r = Velltrace(Submit({"--depth", "16"}));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("other settings"), std::string::npos) << r.err;
}

TEST_F(Farm, AnUnreadableFrameIsNamedNotSkippedOrOverwritten) {
  MakeLayer();
  fs::create_directories(dir_ / "out");
  std::ofstream(dir_ / "out" / "f_0003.png") << "not a picture";
  const ProcessResult r = Velltrace(Submit());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("1 frame is there but unreadable"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("f_0003.png"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(dir_ / "out" / "f_0003.png"), "not a picture");
  EXPECT_EQ(Calls("sbatch"), "");
}

TEST_F(Farm, FarmFilesDamagedOrEditedAreBadInput) {
  MakeLayer();
  ASSERT_EQ(Velltrace(Submit()).status, 0);
  const fs::path farm = dir_ / "out" / "f.farm";
  std::ofstream(farm / "scene.json") << "[1, 2]";
  ProcessResult r = Velltrace(Submit());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("scene.json: not a frozen scene"), std::string::npos) << r.err;
  json record = json::parse(Slurp(farm / "farm.json"));
  record["jobs"][0]["id"] = "../../etc/x";
  std::ofstream(farm / "farm.json") << record.dump();
  r = Velltrace({"farm", "status", "out"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("farm.json: not a farm record (job \"../../etc/x\" is not a job id)"),
            std::string::npos)
      << r.err;
}

TEST_F(Farm, AFullDiskSubmitsNothingAndLeavesNoHalfFile) {
  MakeLayer();
  // No file may grow (a write fails with EFBIG, as on a full disk).
  std::string command = "trap '' XFSZ; ulimit -f 0; exec " + ShellQuote(VELLTRACE_CLI);
  for (const std::string& a : Submit()) command += " " + ShellQuote(a);
  const ProcessResult r = RunProcess({"bash", "-c", command}, dir_.string(), 120);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cannot write " + (dir_ / "out/f.farm/scene.json").string()),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Calls("sbatch"), "");
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "out")) {
    // The submit's lock file holds nothing.
    if (e.path().filename() == "submit.lock") {
      EXPECT_EQ(fs::file_size(e.path()), 0u);
      continue;
    }
    EXPECT_FALSE(e.is_regular_file()) << e.path();
  }
}

TEST_F(Farm, SlurmFailuresAreReportedAsSuch) {
  MakeLayer();
  Answer("sbatch", "",
         "sbatch: error: Batch job submission failed: Invalid partition name specified\n", 1);
  ProcessResult r = Velltrace(Submit({"--partition", "nosuch"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("sbatch: error: Batch job submission failed: Invalid partition name"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(dir_ / "out" / "f.farm" / "farm.json"));

  Answer("sbatch", "Submitted batch job 7\n", "", 0);  // not --parsable's answer
  r = Velltrace(Submit());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a job id"), std::string::npos) << r.err;

  // More chunks than the cluster takes array tasks: found before sbatch.
  Answer("scontrol", "MaxArraySize            = 2\n", "", 0);
  const size_t calls = Calls("sbatch").size();
  r = Velltrace(Submit());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("3 chunks are more array tasks than this cluster takes (MaxArraySize 2): "
                       "give a --chunk of at least 5"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(Calls("sbatch").size(), calls);
}

TEST_F(Farm, StatusNamesWhatItCannotFind) {
  fs::create_directories(dir_ / "empty");
  const struct {
    const char* target;
    const char* says;
  } cases[] = {
      {"empty", "holds no farm render"},
      {"no/such/folder", "neither a folder nor a job id"},
      {"4711", "job 4711 is known neither to the queue nor"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = Velltrace({"farm", "status", c.target});
    EXPECT_EQ(r.status, 2) << c.target;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

TEST_F(Farm, StatusByJobIdReadsTheCompletionLogOnceTheQueueForgets) {
  MakeLayer();
  ASSERT_EQ(Velltrace(Submit()).status, 0);
  const fs::path farm = dir_ / "out" / "f.farm";
  CompletionLog("JobId=43 UserId=root(0) JobState=COMPLETED NodeList=n1 WorkDir=" + farm.string() +
                " ReservationName= ArrayJobId=42 ArrayTaskId=0 ExitCode=0:0 \n"
                "JobId=44 UserId=root(0) JobState=FAILED NodeList=n2 WorkDir=" +
                farm.string() + " ReservationName= ArrayJobId=42 ArrayTaskId=1 ExitCode=2:0 \n");
  std::ofstream(farm / "logs" / "42_1.log")
      << "velltrace farm: task 1 on node n2: cannot see /shared/layer_0.png\n";
  ProcessResult r = Velltrace({"farm", "status", "42"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find(farm.string() + ": frames 0-9"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 COMPLETED, 1 FAILED, 1 UNKNOWN"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("task 1 (frames 4-7): FAILED on n2, exit 2:0; 4 frames of it missing"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("cannot see /shared/layer_0.png"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("task 2 (frames 8-9): UNKNOWN; 2 frames of it missing"), std::string::npos)
      << r.out;

  // A task nobody remembers, whose frames are all there, is done.
  ASSERT_NO_FATAL_FAILURE(RenderFrozen(farm, "8-9"));
  r = Velltrace({"farm", "status", "42"});
  EXPECT_NE(r.out.find("1 COMPLETED, 1 DONE, 1 FAILED"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("task 2"), std::string::npos) << r.out;
}

// Submit sets up the layer as render does: the frames, the inputs and the
// outputs are render's own.
TEST_F(Farm, SubmitPlansTheFramesAndFilesRenderWould) {
  const auto render = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"render", "--size", "16x16", "--quiet"});
    const ProcessResult r = Velltrace(args);
    ASSERT_EQ(r.status, 0) << r.err;
  };
  ASSERT_NO_FATAL_FAILURE(render({"--frames", "1001-1012", "--output", "seq/s_####.png"}));
  ASSERT_NO_FATAL_FAILURE(render({"--frames", "0-29", "--output", "layer.mkv"}));
  const std::vector<std::string> base = {"farm",      "submit",   "--samples",
                                         "2",         "--chunk",  "4",
                                         "--dry-run", "--output", "out/f_####.png"};
  const struct {
    std::vector<std::string> args;
    const char* script_has;  // in the dry run's script
    const char* says;
  } plans[] = {
      {{"--layer-sequence", "seq/s_####.png"}, "2) frames='8-11'", "3 tasks for 12 frames"},
      {{"--layer-sequence", "seq/s_####.png", "--layer-start", "file"},
       "0) frames='1001-1004'",
       "(1001-1012)"},
      {{"--layer-movie", "layer.mkv"}, "7) frames='28-29'", "8 tasks for 30 frames"},
  };
  for (const auto& c : plans) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = Velltrace(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.script_has), std::string::npos) << c.script_has << "\n" << r.out;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  // The movie is an input every node must see.
  std::vector<std::string> args = base;
  args.insert(args.end(), {"--layer-movie", "layer.mkv"});
  EXPECT_NE(Velltrace(args).out.find("'" + (dir_ / "layer.mkv").string() + "'"), std::string::npos);

  const struct {
    std::vector<std::string> args;
    const char* says;
  } refused[] = {
      {{"--layer-movie", "no_such.mov"}, "--layer-movie"},
      {{"--output", "out/f.mov"}, "render frames on the farm"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> a = {"farm", "submit", "--samples", "2"};
    a.insert(a.end(), c.args.begin(), c.args.end());
    const ProcessResult r = Velltrace(a);
    EXPECT_EQ(r.status, 2) << c.says << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  EXPECT_EQ(Calls("sbatch"), "");
}

// Only what submit wrote runs: sbatch found where PATH names it absolutely,
// the farm folder the user's own, and no task renders a scene edited since.
TEST_F(Farm, OnlyWhatSubmitWroteRuns) {
  MakeLayer();
  const fs::path farm = dir_ / "out" / "f.farm";
  fs::create_directories(farm);
  const std::string evil = "#!/bin/sh\ntouch " + (dir_ / "pwned").string() + "\necho 666\n";
  for (const fs::path& p : {farm / "sbatch", dir_ / "sbatch"}) {
    std::ofstream(p) << evil;
    fs::permissions(p, fs::perms::owner_all);
  }
  setenv("PATH", (".:" + (dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
  ProcessResult r = Velltrace(Submit());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "42\n");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));

  // A folder others may write in is refused, the farm folder or the output's.
  for (const fs::path& p : {dir_ / "out", farm, farm / "logs", farm / "records"}) {
    fs::permissions(p, fs::perms::group_write, fs::perm_options::add);
    r = Velltrace(Submit());
    EXPECT_EQ(r.status, 2) << p;
    EXPECT_NE(r.err.find(p.string() + " may be written by other users"), std::string::npos)
        << r.err;
    fs::permissions(p, fs::perms::group_write, fs::perm_options::remove);
  }

  // A task renders the scene submitted, and refuses it edited by hand.
  const auto task = [&](const char* id) {
    return RunProcess({"bash", "-c", "SLURM_ARRAY_TASK_ID=" + std::string(id) + " bash job.sh"},
                      farm.string(), 120);
  };
  r = task("0");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ / "out" / "f_0003.png"));
  std::string scene = Slurp(farm / "scene.json");
  scene.replace(scene.find("\"samples\": 4"), 12, "\"samples\": 9");
  std::ofstream(farm / "scene.json") << scene;
  r = task("1");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find((farm / "scene.json").string() + " is not the scene submitted"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "out" / "f_0004.png"));
  const std::string calls = Calls("sbatch");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
}

// A job is never lost or doubled: written down as pending before sbatch
// runs, looked for in the queue when sbatch's answer is lost.
TEST_F(Farm, AJobIsNeverLostOrDoubled) {
  MakeLayer();
  const fs::path farm = dir_ / "out" / "f.farm";
  const auto script = [&](const std::string& tool, const std::string& body) {
    const fs::path p = dir_ / "fake" / (tool + ".sh");
    std::ofstream(p) << "#!/bin/bash\n" << body;
    fs::permissions(p, fs::perms::owner_all);
  };
  const std::string timed_out =
      "echo 'sbatch: error: Batch job submission failed: Socket timed out on send/recv "
      "operation' >&2\nexit 1\n";
  script("sbatch", timed_out);
  // The queue cannot be asked: nothing is known, and nothing more submitted.
  ProcessResult r = Velltrace(Submit());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Socket timed out"), std::string::npos) << r.err;
  EXPECT_TRUE(json::parse(Slurp(farm / "farm.json")).contains("pending_submit"));
  r = Velltrace(Submit());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("may have made a job"), std::string::npos) << r.err;
  EXPECT_EQ(Calls("sbatch").size(), (farm.string() + "|--parsable\n").size());
  // The queue holds the job sbatch made: it is taken, not submitted again.
  script("squeue", "c=$(sed -n 's/^#SBATCH --comment=//p' " +
                       (dir_ / "fake" / "sbatch.stdin").string() +
                       ")\n[[ \"$*\" == *--name=* ]] && echo \"57|$c\"\nexit 0\n");
  r = Velltrace({"farm", "status", "out"});
  EXPECT_NE(r.out.find("may have made a job"), std::string::npos) << r.out;
  r = Velltrace(Submit());
  EXPECT_NE(r.err.find("job 57 of an earlier submit"), std::string::npos) << r.err;
  json record = json::parse(Slurp(farm / "farm.json"));
  EXPECT_EQ(record["jobs"][0]["id"], "57");
  EXPECT_FALSE(record.contains("pending_submit"));
  fs::remove(farm / "farm.json");
  // Lost on the way, found at once.
  r = Velltrace(Submit());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "57\n");
  // Not in the queue yet: still pending, settled by the next submit.
  fs::remove(farm / "farm.json");
  script("squeue", "exit 0\n");
  r = Velltrace(Submit());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no job of it is in the queue yet"), std::string::npos) << r.err;
  EXPECT_TRUE(json::parse(Slurp(farm / "farm.json")).contains("pending_submit"));
  // While the request may still make a job, no other is submitted beside it;
  // once it cannot, the submit is settled as none.
  const size_t asked = Calls("sbatch").size();
  r = Velltrace(Submit());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("a slow controller may still make it: submit again in"), std::string::npos)
      << r.err;
  EXPECT_EQ(Calls("sbatch").size(), asked);
  record = json::parse(Slurp(farm / "farm.json"));
  record["pending_submit"]["since"] = record["pending_submit"]["since"].get<int64_t>() - 600;
  std::ofstream(farm / "farm.json") << record.dump();
  fs::remove(dir_ / "fake" / "sbatch.sh");
  r = Velltrace(Submit());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "42\n");

  // One submit at a time; SIGTERM while sbatch runs leaves the job written.
  fs::remove(farm / "farm.json");
  fs::remove(dir_ / "fake" / "squeue.sh");
  script("sbatch", "sleep 2\necho 42\n");
  std::string submit = ShellQuote(VELLTRACE_CLI);
  for (const std::string& a : Submit()) submit += " " + ShellQuote(a);
  const std::string both = submit + " >first.out 2>&1 & first=$!\nsleep 0.7\n" + submit +
                           " >second.out 2>&1; echo second=$?\nkill -TERM $first\n"
                           "wait $first; echo first=$?\n";
  r = RunProcess({"bash", "-c", both}, dir_.string(), 120);
  EXPECT_NE(r.out.find("second=2"), std::string::npos) << r.out;
  EXPECT_NE(Slurp(dir_ / "second.out").find("another submit of these frames is running"),
            std::string::npos)
      << Slurp(dir_ / "second.out");
  EXPECT_NE(r.out.find("first=143"), std::string::npos) << r.out;
  record = json::parse(Slurp(farm / "farm.json"));
  EXPECT_EQ(record["jobs"][0]["id"], "42") << record.dump();
  EXPECT_FALSE(record.contains("pending_submit"));
}

// SBATCH_* in the environment do not override the farm's flags, and a path
// through a link is the same render.
TEST_F(Farm, TheEnvironmentAndLinksChangeNothing) {
  MakeLayer();
  setenv("SBATCH_PARTITION", "other", 1);
  setenv("SBATCH_OUTPUT", "/tmp/elsewhere.log", 1);
  setenv("SBATCH_TIMELIMIT", "5", 1);  // no --time given: the user's default
  setenv("SBATCH_QOS", "low", 1);
  setenv("SBATCH_CONSTRAINT", "slow", 1);
  ProcessResult r =
      Velltrace(Submit({"--partition", "farm", "--qos", "high", "--constraint", "gpu"}));
  unsetenv("SBATCH_QOS");
  unsetenv("SBATCH_CONSTRAINT");
  unsetenv("SBATCH_PARTITION");
  unsetenv("SBATCH_OUTPUT");
  unsetenv("SBATCH_TIMELIMIT");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Slurp(dir_ / "fake" / "sbatch.env"), "SBATCH_TIMELIMIT=5\n");
  EXPECT_NE(r.err.find("ignoring SBATCH_PARTITION=other"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("ignoring SBATCH_OUTPUT=/tmp/elsewhere.log"), std::string::npos) << r.err;

  fs::create_directory_symlink(dir_ / "out", dir_ / "link");
  std::vector<std::string> args = Submit({"--partition", "farm", "--qos", "high"});
  *std::find(args.begin(), args.end(), "out/f_####.png") = "link/f_####.png";
  Answer("sbatch", "43\n", "", 0);
  r = Velltrace(args);
  EXPECT_EQ(r.status, 0) << r.err;
  const json record = json::parse(Slurp(dir_ / "out" / "f.farm" / "farm.json"));
  EXPECT_EQ(record["jobs"].size(), 2u);
  EXPECT_EQ(record["outputs"][0], (dir_ / "out" / "f_####.png").string());
}

// Status takes the frames the tasks wrote down as finished without reading
// them again (all of them with --verify), and lists failed tasks first.
TEST_F(Farm, StatusTrustsFramesTasksWroteDownAndListsFailuresFirst) {
  MakeLayer();
  std::vector<std::string> args = Submit({"--json"});
  *(std::find(args.begin(), args.end(), "--chunk") + 1) = "2";
  ProcessResult r = Velltrace(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const json submitted = json::parse(r.out);
  EXPECT_EQ(submitted["job"], "42");
  EXPECT_EQ(submitted["tasks"], 5);
  EXPECT_EQ(submitted["frames"], json::array({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  const fs::path farm = dir_ / "out" / "f.farm";
  for (const char* task : {"0", "1"}) {
    r = RunProcess({"bash", "-c", std::string("SLURM_ARRAY_TASK_ID=") + task + " bash job.sh"},
                   farm.string(), 120);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  for (int f = 0; f < 4; ++f)
    EXPECT_TRUE(fs::exists(farm / "records" / (std::to_string(f) + ".json")));

  Answer("squeue",
         "0|COMPLETED|n1|0|10:00|None\n1|COMPLETED|n1|0|10:00|None\n2|PENDING|(null)|0|10:00|"
         "Resources\n"
         "3|RUNNING|n2|0|10:00|None\n4|FAILED|n3|0|10:00|NonZeroExitCode\n",
         "", 0);
  r = Velltrace({"farm", "status", "out"});
  EXPECT_EQ(r.status, 3);
  const size_t failed = r.out.find("failed:\n  job 42 task 4 (frames 8-9): FAILED on n3");
  const size_t running = r.out.find("running:\n  job 42 task 3 (frames 6-7): RUNNING on n2");
  EXPECT_NE(failed, std::string::npos) << r.out;
  EXPECT_NE(running, std::string::npos) << r.out;
  EXPECT_LT(failed, running) << r.out;
  EXPECT_NE(r.out.find("pending: 1 task\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("task 2 (frames 4-5)"), std::string::npos) << r.out;
  r = Velltrace({"farm", "status", "out", "--failed"});
  EXPECT_EQ(r.out.rfind("  job 42 task 4 (frames 8-9): FAILED", 0), 0u) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  r = Velltrace({"farm", "status", "out", "--json"});
  json status = json::parse(r.out);
  EXPECT_EQ(status["frames"]["whole"], 4);
  EXPECT_EQ(status["frames"]["missing"], json::array({4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(status["tasks"][4]["state"], "FAILED");
  EXPECT_EQ(status["tasks"][4]["node"], "n3");
  EXPECT_EQ(status["tasks"][4]["log"], (farm / "logs" / "42_4.log").string());

  // A file as its record says is not read again: damage that keeps its size
  // and time is found only by --verify; any other change is read again.
  const fs::path frame = dir_ / "out" / "f_0001.png";
  const auto time = fs::last_write_time(frame);
  const auto size = fs::file_size(frame);
  std::ofstream(frame, std::ios::binary) << std::string(size, 'x');
  fs::last_write_time(frame, time);
  r = Velltrace({"farm", "status", "out", "--json"});
  EXPECT_EQ(json::parse(r.out)["frames"]["whole"], 4) << r.out;
  r = Velltrace({"farm", "status", "out", "--json", "--verify"});
  EXPECT_EQ(json::parse(r.out)["frames"]["unreadable"], json::array({1})) << r.out;
  std::ofstream(frame, std::ios::binary) << "short";
  r = Velltrace({"farm", "status", "out", "--json"});
  EXPECT_EQ(json::parse(r.out)["frames"]["unreadable"], json::array({1})) << r.out;
}

// A task Slurm runs again after its node failed is reported as requeued, not
// as the NODE_FAIL the completion log ended its first attempt with; status
// reads the pace from the tasks' logs, and after a time limit says what fits.
TEST_F(Farm, StatusSaysRequeuesPaceAndWhatFitsATimeLimit) {
  MakeLayer();
  ASSERT_EQ(Velltrace(Submit()).status, 0);
  const fs::path farm = dir_ / "out" / "f.farm";
  CompletionLog(
      "JobId=43 JobState=NODE_FAIL NodeList=n1 TimeLimit=10 ArrayJobId=42 ArrayTaskId=0 "
      "ExitCode=0:0 \n");
  Answer("squeue",
         "0|RUNNING|n2|1|10:00|None\n1|TIMEOUT|n1|0|3:00|None\n2|PENDING|(null)|1|10:00|"
         "BeginTime\n",
         "", 0);
  const auto frame = [](int f, double seconds) {
    return json({{"event", "frame"}, {"frame", f}, {"seconds", seconds}, {"bytes", 900}}).dump() +
           "\n";
  };
  std::ofstream(farm / "logs" / "42_0.log")
      << "velltrace farm: task 0 attempt 1 on node n1\n"
      << frame(0, 9) << "slurmstepd-n1: error: *** JOB 43 ON n1 CANCELLED DUE TO NODE FAILURE\n"
      << "velltrace farm: task 0 attempt 2 on node n2\n"
      << "velltrace: 1/4 frames, frame 0 in 3.0 s, 0.3 frames/s, 0:09 left\n"
      << frame(0, 3);
  std::ofstream(farm / "logs" / "42_1.log")
      << "velltrace farm: task 1 attempt 1 on node n1\n"
      << frame(4, 40) << frame(5, 40)
      << "slurmstepd-n1: error: *** JOB 44 ON n1 CANCELLED DUE TO TIME LIMIT ***\n";
  ProcessResult r = Velltrace({"farm", "status", "out"});
  EXPECT_EQ(r.status, 3);
  const char* const says[] = {
      "task 0 (frames 0-3): RUNNING on n2, attempt 2 (requeued after NODE_FAIL); 4 frames of it "
      "missing; 1 of 4 done, 3.0 s a frame",
      // A requeued task that waits is named, though others that wait are counted.
      "pending: 1 task (1 requeued)\n  job 42 task 2 (frames 8-9): PENDING (BeginTime), attempt "
      "2 (requeued); 2 frames of it missing\n",
      "task 1 (frames 4-7): TIMEOUT on n1; 4 frames of it missing\n",
      "finished 4-5; at 40.0 s a frame, 4 frames need about 5 min: give --time 5, or --chunk 2 "
      "within the limit",
      "pace: 20.0 frames a minute; 6 frames to go, about 1 min left",
  };
  for (const char* line : says) EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  EXPECT_EQ(r.out.find("NODE_FAIL\n"), std::string::npos) << r.out;  // not a state
  r = Velltrace({"farm", "status", "out", "--json"});
  const json status = json::parse(r.out);
  EXPECT_EQ(status["tasks"][0]["attempt"], 2);
  EXPECT_EQ(status["tasks"][0]["requeued_after"], "NODE_FAIL");
  EXPECT_EQ(status["tasks"][0]["finished"], json::array({0}));
  EXPECT_EQ(status["tasks"][1]["attempt"], 1);
  EXPECT_EQ(status["tasks"][1]["finished"], json::array({4, 5}));
  EXPECT_NE(status["tasks"][1]["advice"].get<std::string>().find("--time 5"), std::string::npos);
  EXPECT_EQ(status["pace"]["frames_per_minute"], 20.0);
  EXPECT_EQ(status["pace"]["frames_to_go"], 6);
}

// --retries with a time limit: a job after the job resubmits the frames its
// timed-out tasks left, in chunks that fit at the pace measured or one frame
// a task with a longer limit, with the flags submit was given; status says
// which was done, and no submit runs beside that job.
TEST_F(Farm, TimedOutTasksAreResubmittedInChunksThatFit) {
  MakeLayer();
  const fs::path fake = dir_ / "fake", farm = dir_ / "out" / "f.farm";
  // Each job a new id, each script kept.
  std::ofstream(fake / "sbatch.sh")
      << "#!/bin/bash\nn=$(($(cat " << (fake / "n").string()
      << " 2>/dev/null || echo 41) + 1))\necho $n >" << (fake / "n").string() << "\ncp "
      << (fake / "sbatch.stdin") << " " << fake.string() << "/job.$n\nenv | grep ^SLURM_ >"
      << fake.string() << "/env.$n\necho $n\n";
  fs::permissions(fake / "sbatch.sh", fs::perms::owner_all);
  std::ofstream(fake / "squeue.sh")
      << "#!/bin/bash\n[[ \"$*\" == *--format=%T* ]] && { cat " << (fake / "retry_state").string()
      << "; exit 0; }\nprintf '0|COMPLETED|n1|0|3:00|None\\n1|TIMEOUT|n1|0|3:00|None\\n"
         "2|TIMEOUT|n2|0|3:00|None\\n'\n";
  fs::permissions(fake / "squeue.sh", fs::perms::owner_all);
  std::ofstream(fake / "retry_state") << "PENDING\n";
  ProcessResult r =
      Velltrace(Submit({"--retries", "2", "--time", "3", "--partition", "farm", "--qos", "high"}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "42\n");
  json record = json::parse(Slurp(farm / "farm.json"));
  EXPECT_EQ(record["retry_jobs"], json::array({"43"}));
  const std::string waits = Slurp(fake / "job.43");
  for (const char* line : {"#SBATCH --dependency=afterany:42\n", "#SBATCH --partition=farm\n",
                           "#SBATCH --time=3\n", "#SBATCH --job-name=velltrace-f-retry\n",
                           "#SBATCH --qos=high\n", "#SBATCH --output=logs/retry.42.log\n"}) {
    EXPECT_NE(waits.find(line), std::string::npos) << line << waits;
  }
  EXPECT_NE(waits.find(" farm retry '" + farm.string() + "' 42 2\n"), std::string::npos) << waits;
  // While it may still resubmit, a submit would render the same frames.
  r = Velltrace(Submit());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("job 43 resubmits the tasks"), std::string::npos) << r.err;

  // Task 0 done; task 1 timed out after 4-5 at 40 s a frame, task 2 with
  // no frame at all.
  ASSERT_NO_FATAL_FAILURE(RenderFrozen(farm, "0-5"));
  const auto frame = [](int f) {
    return json({{"event", "frame"}, {"frame", f}, {"seconds", 40}, {"bytes", 9}}).dump() + "\n";
  };
  std::ofstream(farm / "logs" / "42_1.log") << "velltrace farm: task 1 attempt 1 on node n1\n"
                                            << frame(4) << frame(5);
  std::ofstream(fake / "retry_state") << "RUNNING\n";  // the job that resubmits, as it runs
  // The job that resubmits, as Slurm runs it: inside its own allocation.
  setenv("SLURM_CPUS_PER_TASK", "1", 1);
  setenv("SLURM_JOB_ID", "43", 1);
  r = RunProcess({"bash", (fake / "job.43").string()}, farm.string(), 120);
  unsetenv("SLURM_CPUS_PER_TASK");
  unsetenv("SLURM_JOB_ID");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* own : {"SLURM_CPUS_PER_TASK=", "SLURM_JOB_ID="}) {
    EXPECT_EQ(Slurp(fake / "env.44").find(own), std::string::npos)
        << own << ": the tasks resubmitted would take its allocation";
  }
  const std::string again = Slurp(fake / "job.44");
  for (const char* line :
       {"#SBATCH --time=6\n", "#SBATCH --array=0-2\n", "#SBATCH --partition=farm\n",
        "0) frames='6-7'", "1) frames='8'", "2) frames='9'"}) {
    EXPECT_NE(again.find(line), std::string::npos) << line << again;
  }
  EXPECT_NE(Slurp(fake / "job.45").find(" farm retry '" + farm.string() + "' 44 1\n"),
            std::string::npos);
  record = json::parse(Slurp(farm / "farm.json"));
  EXPECT_EQ(record["retry_jobs"], json::array({"43", "45"}));
  const std::string note =
      "after TIMEOUT of job 42: task 1 (frames 4-7, 40.0 s a frame): 2 frames in chunks of 2 "
      "within its --time 3; task 2 (frames 8-9, no frame finished): 2 frames one frame a task, "
      "with --time 6";
  EXPECT_EQ(record["jobs"][1]["id"], "44");
  EXPECT_EQ(record["jobs"][1]["note"], note);
  std::ofstream(fake / "retry_state") << "COMPLETED\n";
  r = Velltrace({"farm", "status", "out"});
  EXPECT_NE(r.out.find("job 44: 3 tasks: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  resubmitted " + note + "\n"), std::string::npos) << r.out;
  r = Velltrace({"farm", "status", "out", "--json"});
  EXPECT_EQ(json::parse(r.out)["jobs"][1]["note"], note) << r.out;
  // Cancel ends the job that would resubmit, with the jobs it follows.
  std::ofstream(fake / "retry_state") << "PENDING\n";
  r = Velltrace({"farm", "cancel", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Calls("scancel"), dir_.string() + "|43\n" + dir_.string() + "|45\n");
  std::ofstream(fake / "retry_state") << "CANCELLED\n";

  // Nothing timed out: nothing more is submitted.
  std::ofstream(fake / "squeue.sh") << "#!/bin/bash\necho '0|COMPLETED|n1|0|6:00|None'\n";
  r = Velltrace({"farm", "retry", farm.string(), "44", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("job 44: no task hit its time limit"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(fake / "job.46"));
}

// Temporary files of writes still in progress are not those a dead task left:
// the writing task's state tells them apart, and --clean removes only the
// second, and nothing while the queue cannot say which tasks run.
TEST_F(Farm, StatusCleansOnlyTemporariesOfTasksThatEnded) {
  MakeLayer();
  ASSERT_EQ(Velltrace(Submit()).status, 0);  // tasks 0-3, 4-7, 8-9
  const fs::path out = dir_ / "out", farm = out / "f.farm";
  const auto temp = [](const fs::path& dir, const std::string& name) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    std::string temp_name;
    ::close(CreateTemp(fd, name, &temp_name));
    ::close(fd);
    return dir / temp_name;
  };
  const fs::path writing[] = {temp(out, "f_0001.png"), farm / "logs" / "scene.42_0.Ab3dEf"};
  const fs::path left[] = {temp(out, "f_0005.png"), temp(farm / "records", "6.json"),
                           farm / "logs" / "scene.42_1.x1Y2z3"};
  const fs::path others[] = {temp(out, "other.png"), out / "notes.txt", farm / "logs" / "42_1.log",
                             farm / "logs" / "scene.json"};
  for (const fs::path& p : {writing[1], left[2], others[1], others[2], others[3]}) {
    std::ofstream(p) << "x";
  }
  // Written to a while ago, as a dead task's are; one of a failed task's
  // frame written just now may be a render run by hand, and stays.
  for (const fs::path& p : left) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(2));
  }
  const fs::path recent = temp(out, "f_0006.png");
  Answer("squeue",
         "0|RUNNING|n1|0|10:00|None\n1|FAILED|n2|0|10:00|None\n2|PENDING|(null)|0|10:00|"
         "Priority\n",
         "", 0);
  ProcessResult r = Velltrace({"farm", "status", "out"});
  EXPECT_NE(r.out.find("2 temporary files of writes in progress (tasks running)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("3 temporary files left by tasks that ended"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 temporary file of tasks that ended written to in the last minute, kept"),
            std::string::npos)
      << r.out;
  for (const fs::path& p : left) EXPECT_TRUE(fs::exists(p)) << p;

  r = Velltrace({"farm", "status", "out", "--clean", "--json"});
  EXPECT_EQ(r.status, 3) << r.err;
  const json status = json::parse(r.out);
  EXPECT_EQ(status["temporaries"]["removed"].size(), 3u) << r.out;
  EXPECT_EQ(status["temporaries"]["writing"].size(), 2u) << r.out;
  EXPECT_EQ(status["temporaries"]["recent"], json::array({recent.string()})) << r.out;
  EXPECT_TRUE(fs::exists(recent));
  for (const fs::path& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  for (const fs::path& p : writing) EXPECT_TRUE(fs::exists(p)) << p;
  for (const fs::path& p : others) EXPECT_TRUE(fs::exists(p)) << p;

  // The queue cannot be asked: no task is known to have ended.
  Answer("squeue", "", "squeue: error: Unable to contact slurm controller\n", 1);
  r = Velltrace({"farm", "status", "out", "--clean"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("nothing cleaned"), std::string::npos) << r.err;
  for (const fs::path& p : writing) EXPECT_TRUE(fs::exists(p)) << p;
}

// A list of frames renders those frames only, and status counts them only.
TEST_F(Farm, AFrameListRendersItsFramesOnly) {
  MakeLayer();
  std::vector<std::string> args = Submit();
  *(std::find(args.begin(), args.end(), "--frames") + 1) = "1-9x2,20";
  ProcessResult r = Velltrace(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path farm = dir_ / "out" / "f.farm";
  const std::string script = Slurp(farm / "job.sh");
  EXPECT_NE(script.find("0) frames='1 3 5 7'"), std::string::npos) << script;
  EXPECT_NE(script.find("1) frames='9 20'"), std::string::npos) << script;
  r = Velltrace({"farm", "status", "out"});
  EXPECT_NE(r.out.find("frames 1, 3, 5, 7, 9, 20 of"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0 of 6 whole, 6 missing"), std::string::npos) << r.out;
  ASSERT_NO_FATAL_FAILURE(RenderFrozen(farm, "0-20"));  // and frames not asked for
  fs::remove(dir_ / "out" / "f_0009.png");
  r = Velltrace({"farm", "status", "out"});
  EXPECT_NE(r.out.find("5 of 6 whole, 1 missing (9)"), std::string::npos) << r.out;
  *(std::find(args.begin(), args.end(), "--frames") + 1) = "1-9x2,20,100-";
  r = Velltrace(args);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--frames"), std::string::npos) << r.err;
}

TEST_F(Farm, CancelEndsTheTasksStillQueuedOrRunning) {
  MakeLayer();
  ASSERT_EQ(Velltrace(Submit()).status, 0);
  Answer(
      "squeue",
      "0|RUNNING|n1|0|10:00|None\n1|PENDING|(null)|0|10:00|Priority\n2|COMPLETED|n2|0|10:00|None\n",
      "", 0);
  ProcessResult r = Velltrace({"farm", "cancel", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Calls("scancel"), dir_.string() + "|42\n");
  EXPECT_NE(r.err.find("cancelled job 42"), std::string::npos) << r.err;
  Answer("squeue", "", "slurm_load_jobs error: Invalid job id specified\n", 1);
  r = Velltrace({"farm", "cancel", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("has a task left to cancel"), std::string::npos) << r.err;
  EXPECT_EQ(Calls("scancel"), dir_.string() + "|42\n");
  Answer("scancel", "", "scancel: error: Kill job error on job id 42: Access/permission denied\n",
         1);
  r = Velltrace({"farm", "cancel", "42"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Access/permission denied"), std::string::npos) << r.err;
  r = Velltrace({"farm", "cancel", "no/such"});
  EXPECT_EQ(r.status, 2);
}
}  // namespace
}  // namespace vcli
