"""What a user runs, timed as a user would time it: the same image sequences
blurred by `velltrace render` and by `ffmpeg -vf tmix`, from files on disk to
files on disk, each process's wall time, CPU time and peak memory.

The sources are made once per shape and kept in build/bench/e2e: noisy moving
colour (ffmpeg's testsrc2 with temporal noise) over a moving soft alpha, as
8-bit RGBA PNG and as half-float EXR. Both renderers write as many frames as
asked: velltrace frames 0 .. F-1 of a sequence at the composition's rate,
ffmpeg's tmix the first F full windows, so the sequence holds F + n - 1 frames.
"""

import os
import shutil
import subprocess
import time

MIB = 1 << 20
FPS = 24
SIZE = (1920, 1080)
MAX_SAMPLES = 32  # the longest tmix window the sources must fill

# ffmpeg's PNG encoder with row filters chosen per row (like libpng's, which
# velltrace's writer uses) at zlib's default level: files within a few
# percent of velltrace's for the same pixels, measured in every run.
FFMPEG_PNG = ["-c:v", "png", "-pred", "mixed"]
# Float EXR with ZIP compression of 16 rows, which is what velltrace writes.
FFMPEG_EXR = ["-c:v", "exr", "-format", "float", "-compression", "zip16"]
FFMPEG_PNG_TEXT = "PNG at " + " ".join(FFMPEG_PNG[2:]) + " (zlib's default level)"
FFMPEG_EXR_TEXT = "float EXR at " + " ".join(FFMPEG_EXR[2:])


def _ffmpeg(ffmpeg, args):
    subprocess.run([ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error"] + args,
                   check=True)


def _sources(ffmpeg, root, frames):
    """PNG and half-float EXR sequences of `frames` frames; made only when missing."""
    w, h = SIZE
    out = {}
    for kind in ("png", "exr"):
        folder = os.path.join(root, f"src-{kind}-{w}x{h}-{frames}")
        stamp = os.path.join(folder, ".complete")
        out[kind] = os.path.join(folder, "f_%04d." + kind)
        if os.path.exists(stamp):
            continue
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        graph = (f"testsrc2=s={w}x{h}:r={FPS},noise=alls=24:allf=t,format=rgba[c];"
                 f"gradients=s={w}x{h}:r={FPS}:speed=0.02:c0=0xffffffff:c1=0x202020ff,"
                 "format=gray[a];[c][a]alphamerge,format=rgba")
        if kind == "png":
            _ffmpeg(ffmpeg, ["-filter_complex", graph, "-frames:v", str(frames),
                             "-start_number", "0", out[kind]])
        else:
            _ffmpeg(ffmpeg, ["-start_number", "0", "-i", out["png"], "-frames:v", str(frames),
                             "-pix_fmt", "gbrapf32le", "-c:v", "exr", "-format", "half",
                             "-compression", "zip16", "-start_number", "0", out[kind]])
        open(stamp, "w").close()
    return out


def _timed(cmd, cwd):
    """Wall seconds, CPU seconds (user + system) and peak resident MiB of one
    process, with the load average just before it started."""
    load = os.getloadavg()[0]
    start = time.monotonic()
    proc = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    proc.stderr.close()
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed ({proc.returncode}): "
                           f"{err.decode(errors='replace').strip()[-400:]}")
    return {"wall_s": wall, "cpu_s": usage.ru_utime + usage.ru_stime,
            "peak_MiB": usage.ru_maxrss / 1024, "load": load}


def _clean(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)


def _bytes(folder):
    files = [os.path.join(folder, f) for f in os.listdir(folder)]
    return sum(os.path.getsize(f) for f in files), len(files)


def _best(runs):
    """The fastest run, with the spread of wall times over all of them."""
    walls = [r["wall_s"] for r in runs]
    best = dict(min(runs, key=lambda r: r["wall_s"]))
    best["runs"] = len(runs)
    best["wall_max_s"] = max(walls)
    best["spread_pct"] = 100.0 * (max(walls) - min(walls)) / min(walls)
    for k in ("wall_s", "wall_max_s", "cpu_s", "peak_MiB", "load", "spread_pct"):
        best[k] = round(best[k], 3 if k.endswith("_s") else 1)
    return best


def _velltrace_cmd(velltrace, source, kind, samples, frames, out, threads):
    cmd = [velltrace, "render", "--quiet", "--working-space", "none", "--layer-sequence", source, "--samples",
           str(samples), "--frames", f"0-{frames - 1}", "--fps", str(FPS), "--output",
           os.path.join(out, "v_####." + kind)]
    if kind == "exr":
        cmd += ["--depth", "32"]
    if threads:
        cmd += ["--threads", str(threads)]
    return cmd


def _ffmpeg_cmd(ffmpeg, source, kind, samples, frames, out):
    return [ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-framerate", str(FPS),
            "-start_number", "0", "-i", source, "-vf", f"tmix=frames={samples}", "-frames:v",
            str(frames)] + (FFMPEG_PNG if kind == "png" else FFMPEG_EXR) + \
        ["-y", os.path.join(out, "f_%04d." + kind)]


def _encoder_check(ffmpeg, out_dir, scratch, kind):
    """ffmpeg's encoder settings against velltrace's writer on the same
    pixels: velltrace's first outputs re-encoded by ffmpeg."""
    names = sorted(os.listdir(out_dir))
    _clean(scratch)
    _ffmpeg(ffmpeg, ["-start_number", "0", "-i", os.path.join(out_dir, "v_%04d." + kind)] +
            (FFMPEG_PNG if kind == "png" else ["-pix_fmt", "gbrapf32le"] + FFMPEG_EXR) +
            [os.path.join(scratch, "%04d." + kind)])
    ours = sum(os.path.getsize(os.path.join(out_dir, n)) for n in names)
    theirs, _ = _bytes(scratch)
    shutil.rmtree(scratch, ignore_errors=True)
    return {"frames": len(names), "velltrace_bytes_per_frame": ours // max(1, len(names)),
            "ffmpeg_bytes_per_frame": theirs // max(1, len(names)),
            "ffmpeg_vs_velltrace": round(theirs / ours, 3) if ours else None}


def run(velltrace, ffmpeg, root, frames, repetitions, threads, speedup_frames, check_encoders):
    """Every end-to-end figure. `threads` is the CPU budget (velltrace's
    default); the speedup compares --threads 1 with min(15, threads)."""
    os.makedirs(root, exist_ok=True)
    result = {"frames": frames, "size": f"{SIZE[0]}x{SIZE[1]}", "fps": FPS,
              "repetitions": repetitions, "threads": threads, "configs": [],
              "ffmpeg_png": " ".join(FFMPEG_PNG), "ffmpeg_exr": " ".join(FFMPEG_EXR)}
    if not ffmpeg:
        result["skipped"] = "ffmpeg not found"
        return result
    sources = _sources(ffmpeg, root, max(frames, speedup_frames) + MAX_SAMPLES - 1)
    out_v = os.path.join(root, "out-velltrace")
    out_f = os.path.join(root, "out-ffmpeg")
    speed_threads = min(15, threads)
    configs = [("png", 8), ("png", 32), ("exr", 32)]
    runs = {}
    # Rounds, each config's two renderers side by side, so that they see the
    # same machine; the fastest round counts.
    for _ in range(repetitions):
        for kind, n in configs:
            for who in ("velltrace", "ffmpeg"):
                out = out_v if who == "velltrace" else out_f
                _clean(out)
                cmd = (_velltrace_cmd(velltrace, sources[kind], kind, n, frames, out, 0)
                       if who == "velltrace" else
                       _ffmpeg_cmd(ffmpeg, sources[kind], kind, n, frames, out))
                r = _timed(cmd, root)
                r["bytes_per_frame"], written = _bytes(out)
                r["bytes_per_frame"] //= max(1, written)
                if written != frames:
                    raise RuntimeError(f"{who} wrote {written} frames of {frames}")
                runs.setdefault((kind, n, who), []).append(r)
        for t in (1, speed_threads):
            _clean(out_v)
            r = _timed(_velltrace_cmd(velltrace, sources["png"], "png", 32, speedup_frames,
                                      out_v, t), root)
            runs.setdefault(("speedup", t), []).append(r)

    for kind, n in configs:
        v = _best(runs[(kind, n, "velltrace")])
        f = _best(runs[(kind, n, "ffmpeg")])
        result["configs"].append({"format": kind, "samples": n, "velltrace": v, "ffmpeg": f,
                                  "velltrace_vs_ffmpeg": round(v["wall_s"] / f["wall_s"], 3)})
    one = _best(runs[("speedup", 1)])
    many = _best(runs[("speedup", speed_threads)])
    result["speedup"] = {"format": "png", "samples": 32, "frames": speedup_frames,
                         "threads": speed_threads, "one_thread": one, "all_threads": many,
                         "speedup": round(one["wall_s"] / many["wall_s"], 2)}

    # Encoder settings on the same pixels: velltrace's outputs re-encoded.
    result["encoders"] = {}
    for kind in ("png", "exr") if check_encoders else ():
        _clean(out_v)
        subprocess.run(_velltrace_cmd(velltrace, sources[kind], kind, 8, 6, out_v, 0), cwd=root,
                       check=True)
        result["encoders"][kind] = _encoder_check(ffmpeg, out_v, os.path.join(root, "re"), kind)
    shutil.rmtree(out_v, ignore_errors=True)
    shutil.rmtree(out_f, ignore_errors=True)
    return result


def ratios(e2e):
    by = {(c["format"], c["samples"]): c["velltrace_vs_ffmpeg"] for c in e2e.get("configs", [])}
    return {
        "e2e_png_n8_vs_ffmpeg": by.get(("png", 8)),
        "e2e_png_n32_vs_ffmpeg": by.get(("png", 32)),
        "e2e_exr_n32_vs_ffmpeg": by.get(("exr", 32)),
        "cli_speedup_15_threads": e2e.get("speedup", {}).get("speedup"),
    }
