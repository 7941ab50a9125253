"""What a user runs, timed as a user would time it: image sequences blurred
by `velltrace render` and by `ffmpeg -vf tmix`, from files on disk to files on
disk, each process's wall time, CPU time and peak memory.

Equal work by construction: velltrace's n samples one source frame apart
(`--samples n --shutter-angle n x 360`, the override on, so frame f averages
files f .. f + n - 1) against `tmix=frames=n,trim=start_frame=n-1`, whose
output f averages the same files (tmix's output k ends its window at input k;
the trim drops the n - 1 windows that are not full). Before any time counts,
the two renders' frames are compared: within 1/255 for PNG, within
EXR_TOLERANCE for float EXR; a configuration whose renders disagree is not
timed.

`e2e_png_reencode_vs_ffmpeg` keeps the old comparison for the record: at the
default 180-degree shutter with footage at the composition's rate every
sample shows the same file, so velltrace re-encodes its input while tmix
averages n different frames. Not equal work.

The sources are made once per shape and kept in build/bench/e2e: a photo-like
texture (value noise of four octaves, coloured by soft radial gradients) that
moves 6 pixels right and 2 down a frame, opaque (velltrace weights colour by
alpha and tmix does not, so only opaque footage is the same work), as 8-bit
RGBA PNG and as half-float EXR.
"""

import json
import os
import shutil
import subprocess
import time

MIB = 1 << 20
FPS = 24
SIZES = {"1080p": (1920, 1080), "4k": (3840, 2160)}
MAX_SAMPLES = 10  # the longest window of an equal-work configuration
MOVE = (6, 2)  # pixels a frame the texture moves, right and down
# Float renders of the same half-float sources: summed in another order.
EXR_TOLERANCE = 1e-4
PNG_TOLERANCE = 1 / 255 + 1e-6

# (ratio name, format, size, samples, equal work)
CONFIGS = [
    ("e2e_png_n8_vs_ffmpeg", "png", "1080p", 8, True),
    ("e2e_png_n10_vs_ffmpeg", "png", "1080p", 10, True),
    ("e2e_exr_n8_vs_ffmpeg", "exr", "1080p", 8, True),
    ("e2e_png4k_n8_vs_ffmpeg", "png", "4k", 8, True),
    ("e2e_png_reencode_vs_ffmpeg", "png", "1080p", 8, False),
]

# ffmpeg's PNG encoder with row filters chosen per row (like libpng's, which
# velltrace's writer uses) at zlib's default level: files within a few
# percent of velltrace's for the same pixels, measured in every full run.
FFMPEG_PNG = ["-c:v", "png", "-pred", "mixed"]
# Float EXR with ZIP compression of 16 rows, which is what velltrace writes.
FFMPEG_EXR = ["-c:v", "exr", "-format", "float", "-compression", "zip16"]
FFMPEG_PNG_TEXT = "PNG at " + " ".join(FFMPEG_PNG[2:]) + " (zlib's default level)"
FFMPEG_EXR_TEXT = "float EXR at " + " ".join(FFMPEG_EXR[2:])


def _ffmpeg(ffmpeg, args):
    subprocess.run([ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error"] + args,
                   check=True)


def _texture_graph(w, h):
    """A still photo-like texture of w x h: value noise (a per-pixel hash,
    scaled up from four resolutions and summed) times soft colour rings."""
    noise = "geq=lum='255*abs(mod(sin(X*12.9898+Y*78.233)*43758.5453,1))':cb=128:cr=128"
    octaves = []
    for i, div in enumerate((64, 16, 4, 1)):
        scale = f",scale={w}x{h}:flags=bicubic" if div > 1 else ""
        octaves.append(f"color=s={max(2, w // div)}x{max(2, h // div)},format=yuv444p,{noise}"
                       f"{scale}[o{i}]")
    return ";".join(octaves + [
        "[o0][o1]blend=all_expr='A*0.55+B*0.45'[m1]",
        "[m1][o2]blend=all_expr='A*0.75+B*0.25'[m2]",
        "[m2][o3]blend=all_expr='A*0.88+B*0.12',eq=contrast=1.8,format=gbrp[t]",
        f"gradients=s={w}x{h}:n=6:seed=7:type=radial,format=gbrp[g]",
        "[t][g]blend=all_mode=multiply,eq=brightness=0.08,format=rgb24"])


def _sources(ffmpeg, root, size, frames):
    """PNG and half-float EXR sequences of `frames` frames of SIZES[size];
    made only when missing."""
    w, h = SIZES[size]
    out = {}
    folder = os.path.join(root, f"src-{w}x{h}-{frames}")
    stamp = os.path.join(folder, ".complete")
    for kind in ("png", "exr"):
        out[kind] = os.path.join(folder, kind, "f_%04d." + kind)
    if os.path.exists(stamp):
        return out
    shutil.rmtree(folder, ignore_errors=True)
    for kind in ("png", "exr"):
        os.makedirs(os.path.dirname(out[kind]))
    texture = os.path.join(folder, "texture.png")
    tw, th = w + MOVE[0] * frames, h + MOVE[1] * frames
    _ffmpeg(ffmpeg, ["-filter_complex", _texture_graph(tw, th), "-frames:v", "1", texture])
    _ffmpeg(ffmpeg, ["-loop", "1", "-i", texture, "-vf",
                     f"crop={w}:{h}:x='n*{MOVE[0]}':y='n*{MOVE[1]}',format=rgba",
                     "-frames:v", str(frames), "-start_number", "0", out["png"]])
    _ffmpeg(ffmpeg, ["-start_number", "0", "-i", out["png"], "-frames:v", str(frames),
                     "-pix_fmt", "gbrapf32le", "-c:v", "exr", "-format", "half",
                     "-compression", "zip16", "-start_number", "0", out["exr"]])
    os.remove(texture)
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


def _velltrace_cmd(velltrace, source, kind, samples, frames, out, threads, equal=True,
                   linear=False):
    """`linear`: in the default linear working space, at the depth that takes
    by default (16-bit for 8-bit files), instead of averaging the values as
    stored as ffmpeg does."""
    space = [] if linear else ["--working-space", "none"]
    cmd = [velltrace, "render", "--quiet"] + space + [
        "--layer-sequence", source, "--samples", str(samples), "--frames", f"0-{frames - 1}",
        "--fps", str(FPS), "--output", os.path.join(out, "v_####." + kind)]
    if equal:
        # One source frame between samples: the control's angle spans n frames.
        cmd += ["--override", "on", "--shutter-angle", str(360 * samples)]
    if kind == "exr":
        # Float files, as ffmpeg writes them: the half-float sources' own
        # pixel type would otherwise be kept.
        cmd += ["--depth", "32", "--half", "off"]
    if threads:
        cmd += ["--threads", str(threads)]
    return cmd


def _ffmpeg_cmd(ffmpeg, source, kind, samples, frames, out, equal=True):
    graph = f"tmix=frames={samples}" + (f",trim=start_frame={samples - 1}" if equal else "")
    return [ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-framerate", str(FPS),
            "-start_number", "0", "-i", source, "-vf", graph, "-frames:v", str(frames)] + \
        (FFMPEG_PNG if kind == "png" else FFMPEG_EXR) + \
        ["-start_number", "0", "-y", os.path.join(out, "f_%04d." + kind)]


def _agreement(image_diff, kind, frames, out_v, out_f):
    """How far velltrace's frames lie from ffmpeg's, and whether that is
    within the format's tolerance."""
    res = subprocess.run([image_diff, os.path.join(out_v, "v_%04d." + kind),
                          os.path.join(out_f, "f_%04d." + kind), str(frames)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if res.returncode != 0:
        raise RuntimeError(f"comparing the renders failed: {res.stderr.strip()[-400:]}")
    diff = json.loads(res.stdout)
    diff["tolerance"] = PNG_TOLERANCE if kind == "png" else EXR_TOLERANCE
    diff["agree"] = diff["max_error"] <= diff["tolerance"]
    return diff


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


def _round(tools, config, sources, frames, root, runs, checks):
    """One timed run of each renderer for `config`; after the first, the
    equal-work check. False when the renders disagree (nothing counts)."""
    velltrace, ffmpeg, image_diff = tools
    name, kind, size, n, equal = config
    out_v, out_f = os.path.join(root, "out-velltrace"), os.path.join(root, "out-ffmpeg")
    for who, out in (("velltrace", out_v), ("ffmpeg", out_f)):
        _clean(out)
        source = sources[size][kind]
        cmd = (_velltrace_cmd(velltrace, source, kind, n, frames[size], out, 0, equal)
               if who == "velltrace" else
               _ffmpeg_cmd(ffmpeg, source, kind, n, frames[size], out, equal))
        r = _timed(cmd, root)
        r["bytes_per_frame"], written = _bytes(out)
        r["bytes_per_frame"] //= max(1, written)
        if written != frames[size]:
            raise RuntimeError(f"{who} wrote {written} frames of {frames[size]} for {name}")
        runs.setdefault((name, who), []).append(r)
    if equal and name not in checks:
        checks[name] = _agreement(image_diff, kind, frames[size], out_v, out_f)
        if not checks[name]["agree"]:
            del runs[(name, "velltrace")], runs[(name, "ffmpeg")]
    return not equal or checks[name]["agree"]


def _config_result(config, frames, runs, checks):
    name, kind, size, n, equal = config
    entry = {"name": name, "format": kind, "size": "x".join(map(str, SIZES[size])),
             "frames": frames[size], "samples": n, "equal_work": equal}
    if equal:
        entry["agreement"] = checks.get(name)
    if (name, "velltrace") not in runs:
        entry["skipped"] = "velltrace and ffmpeg made different frames: not timed"
        return entry
    v, f = _best(runs[(name, "velltrace")]), _best(runs[(name, "ffmpeg")])
    entry.update({"velltrace": v, "ffmpeg": f,
                  "velltrace_vs_ffmpeg": round(v["wall_s"] / f["wall_s"], 3),
                  "cpu_vs_ffmpeg": round(v["cpu_s"] / f["cpu_s"], 3) if f["cpu_s"] else None,
                  "peak_vs_ffmpeg": round(v["peak_MiB"] / f["peak_MiB"], 3)
                  if f["peak_MiB"] else None})
    return entry


def run(velltrace, ffmpeg, image_diff, root, frames, frames_4k, repetitions, threads,
        speedup_frames, check_encoders):
    """Every end-to-end figure: `frames` at 1080p and `frames_4k` at 4K.
    `threads` is the CPU budget (velltrace's default); the speedup compares
    --threads 1 with min(15, threads)."""
    os.makedirs(root, exist_ok=True)
    counts = {"1080p": frames, "4k": frames_4k}
    result = {"fps": FPS, "repetitions": repetitions, "threads": threads, "configs": [],
              "ffmpeg_png": " ".join(FFMPEG_PNG), "ffmpeg_exr": " ".join(FFMPEG_EXR)}
    if not ffmpeg:
        result["skipped"] = "ffmpeg not found"
        return result
    chosen = _chosen_configs()
    everything = len(chosen) == len(CONFIGS)
    # 1080p for the speedup and the encoders' check in any case.
    sizes = {c[2] for c in chosen} | {"1080p"}
    longest = {"1080p": max(frames, speedup_frames), "4k": frames_4k}
    sources = {size: _sources(ffmpeg, root, size, longest[size] + MAX_SAMPLES - 1)
               for size in sorted(sizes)}
    out_v = os.path.join(root, "out-velltrace")
    speed_threads = min(15, threads)
    runs, checks = {}, {}
    tools = (velltrace, ffmpeg, image_diff)
    live = list(chosen)
    # Rounds, each config's two renderers side by side, so that they see the
    # same machine; the fastest round counts.
    for _ in range(repetitions):
        live = [c for c in live if _round(tools, c, sources, counts, root, runs, checks)]
        if not everything:
            continue
        for t in (1, speed_threads):
            _clean(out_v)
            r = _timed(_velltrace_cmd(velltrace, sources["1080p"]["png"], "png", 32,
                                      speedup_frames, out_v, t, equal=False), root)
            runs.setdefault(("speedup", t), []).append(r)
        # What blurring in linear light costs over averaging as stored.
        for linear in (False, True):
            _clean(out_v)
            r = _timed(_velltrace_cmd(velltrace, sources["1080p"]["png"], "png", 32,
                                      speedup_frames, out_v, 0, equal=False, linear=linear), root)
            runs.setdefault(("colour", linear), []).append(r)

    result["configs"] = [_config_result(c, counts, runs, checks) for c in chosen]
    if not everything:
        # Only the equal-work rounds: no speedup, no colour run.
        result["encoders"] = _encoders(velltrace, ffmpeg, sources, root,
                                       {c[1] for c in chosen} if check_encoders else ())
        return result
    one = _best(runs[("speedup", 1)])
    many = _best(runs[("speedup", speed_threads)])
    result["speedup"] = {"format": "png", "samples": 32, "frames": speedup_frames,
                         "threads": speed_threads, "one_thread": one, "all_threads": many,
                         "speedup": round(one["wall_s"] / many["wall_s"], 2)}
    none, linear = _best(runs[("colour", False)]), _best(runs[("colour", True)])
    result["colour"] = {"format": "png", "samples": 32, "frames": speedup_frames,
                        "none": none, "linear": linear,
                        "linear_vs_none": round(linear["wall_s"] / none["wall_s"], 3),
                        "cpu_linear_vs_none": round(linear["cpu_s"] / none["cpu_s"], 3)}

    result["encoders"] = _encoders(velltrace, ffmpeg, sources, root,
                                   ("png", "exr") if check_encoders else ())
    return result


def _chosen_configs():
    """The configurations to run: all, or those VELLTRACE_E2E_CONFIGS names
    (comma-separated, e.g. e2e_exr_n8_vs_ffmpeg), which leaves out the
    speedup and colour runs too, for a quick look at one figure."""
    names = [n for n in os.environ.get("VELLTRACE_E2E_CONFIGS", "").split(",") if n]
    unknown = set(names) - {c[0] for c in CONFIGS}
    if unknown:
        raise RuntimeError(f"VELLTRACE_E2E_CONFIGS names no configuration {sorted(unknown)}")
    return [c for c in CONFIGS if not names or c[0] in names]


def _encoders(velltrace, ffmpeg, sources, root, kinds):
    """Encoder settings on the same pixels: velltrace's outputs re-encoded;
    the renders' folders removed after."""
    out_v = os.path.join(root, "out-velltrace")
    encoders = {}
    for kind in sorted(kinds):
        _clean(out_v)
        subprocess.run(_velltrace_cmd(velltrace, sources["1080p"][kind], kind, 8, 6, out_v, 0),
                       cwd=root, check=True)
        encoders[kind] = _encoder_check(ffmpeg, out_v, os.path.join(root, "re"), kind)
    shutil.rmtree(out_v, ignore_errors=True)
    shutil.rmtree(os.path.join(root, "out-ffmpeg"), ignore_errors=True)
    return encoders


def ratios(e2e):
    """Each configuration's wall, CPU and peak-memory ratios (velltrace over
    ffmpeg), and the thread speedup."""
    out = {}
    by = {c["name"]: c for c in e2e.get("configs", [])}
    for name, *_ in CONFIGS:
        c = by.get(name, {})
        stem = name[:-len("_vs_ffmpeg")]
        out[name] = c.get("velltrace_vs_ffmpeg")
        out[stem + "_cpu_vs_ffmpeg"] = c.get("cpu_vs_ffmpeg")
        out[stem + "_peak_vs_ffmpeg"] = c.get("peak_vs_ffmpeg")
    out["cli_speedup_15_threads"] = e2e.get("speedup", {}).get("speedup")
    out["e2e_png_n32_linear_vs_none"] = e2e.get("colour", {}).get("linear_vs_none")
    return out
