"""avi-relabel on real AVI files made by ffmpeg: what ffprobe reports afterwards, and that
every decoded frame stays the same.

Usage: test_interop.py --binary build/avi-relabel [unittest options]
The fixtures are made from ffmpeg's built-in sources at each run.
"""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile

from harness import (CHANGED, NOT_DIVX, OPEN_FAILED, README, ProgramCase, avi_bytes,  # noqa: E402
                     main, readme_command, relabelled)

VIDEO = ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=10"]
AUDIO = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000"]

# name: ffmpeg options after the sources (video is input 0, audio input 1)
FIXTURES = {
    "divx.avi": ["-map", "0:v", "-c:v", "mpeg4", "-vtag", "DIVX"],
    "dx50-audio.avi": ["-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-vtag", "DX50",
                       "-c:a", "pcm_s16le"],
    "audio-first.avi": ["-map", "1:a", "-map", "0:v", "-c:v", "mpeg4", "-vtag", "DIVX",
                        "-c:a", "pcm_s16le"],
    "xvid-lower.avi": ["-map", "0:v", "-c:v", "mpeg4", "-vtag", "xvid"],
    "mjpeg.avi": ["-map", "0:v", "-c:v", "mjpeg"],
}


def make_fixture(folder, name):
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin"] + VIDEO + AUDIO +
                   ["-t", "1"] + FIXTURES[name] + [os.path.join(folder, name)], check=True)


def codec_tags(path):
    """The codec tag of each stream, as ffprobe reads it."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_tag_string",
                          "-of", "csv=p=0", path], check=True, capture_output=True, text=True)
    return out.stdout.split()


def frame_digests(path):
    """ffmpeg's MD5 of every decoded frame of every stream, without the header lines."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map", "0",
                          "-f", "framemd5", "-"], check=True, capture_output=True, text=True)
    lines = [line for line in out.stdout.splitlines() if not line.startswith("#")]
    return lines


def differing_offsets(a, b):
    return [i for i, (x, y) in enumerate(zip(a, b)) if x != y]


class InteropCases(ProgramCase):

    def fixture(self, name):
        make_fixture(self.ws.path, name)
        with open(self.ws.join(name), "rb") as f:
            return f.read()

    def test_divx_files_are_relabelled_and_decode_the_same(self):
        for name, tags in (("divx.avi", ["DIVX"]), ("dx50-audio.avi", ["DX50", "[1][0][0][0]"])):
            with self.subTest(name=name):
                before = self.fixture(name)
                self.assertEqual(codec_tags(self.ws.join(name)), tags)
                frames = frame_digests(self.ws.join(name))
                self.assertTrue(frames)
                out, status = self.run_tool([name])
                self.assertEqual(out, self.program.screen((CHANGED, name.encode())))
                self.assertEqual(status, 0)
                with open(self.ws.join(name), "rb") as f:
                    after = f.read()
                self.assertEqual(len(after), len(before))
                self.assertEqual(differing_offsets(before, after),
                                 [112, 113, 114, 115, 188, 189, 190, 191])
                self.assertEqual(codec_tags(self.ws.join(name)), ["XVID"] + tags[1:])
                self.assertEqual(frame_digests(self.ws.join(name)), frames)

    def test_other_files_are_left_byte_for_byte(self):
        names = ["audio-first.avi", "xvid-lower.avi", "mjpeg.avi"]
        expected = {name.encode(): self.fixture(name) for name in names}
        out, status = self.run_tool(names)
        self.assertEqual(out, self.program.screen(*[(NOT_DIVX, n.encode()) for n in names]))
        self.assertEqual(status, 0)
        self.assert_files(expected)

    def test_same_file_twice_is_changed_then_found_relabelled(self):
        self.fixture("divx.avi")
        out, status = self.run_tool(["divx.avi", "divx.avi"])
        self.assertEqual(out, self.program.screen((CHANGED, b"divx.avi"), (NOT_DIVX, b"divx.avi")))
        self.assertEqual(status, 0)
        self.assertEqual(codec_tags(self.ws.join("divx.avi")), ["XVID"])


    def tools_of(self, shell):
        """The environment a shell's loop runs in: BusyBox's sh finds BusyBox's applets
        alone on its PATH, as on a box that has nothing else; any other shell the
        system's tools."""
        if "busybox" not in os.path.basename(shell[0]):
            return None
        folder = self.ws.join("busybox-applets")
        if not os.path.isdir(folder):
            os.mkdir(folder)
            applets = subprocess.run([shell[0], "--list"], capture_output=True, text=True,
                                     check=True).stdout.split()
            for applet in applets:
                os.symlink(shell[0], os.path.join(folder, applet))
        return dict(os.environ, PATH=folder)

    def test_the_readmes_check_first_loop_lists_each_films_two_codes(self):
        # In bash, in BusyBox's sh with BusyBox's tools alone, and in zsh, on films ffmpeg
        # made, one of them named .AVI, and one whose first stream is its sound: its
        # "codes" are bytes of the sound's header, NUL bytes among them, shown as letters,
        # digits and "?" and without a shell's warning.
        loop = readme_command("for f in *.avi *.AVI")
        for name in ("divx.avi", "dx50-audio.avi", "mjpeg.avi", "audio-first.avi"):
            self.fixture(name)
        os.rename(self.ws.join("dx50-audio.avi"), self.ws.join("Film.AVI"))
        before = self.ws.snapshot()
        sound = before[b"audio-first.avi"]
        shown = ["".join(chr(b) if chr(b).isascii() and chr(b).isalnum() else "?"
                         for b in sound[at:at + 4]) for at in (112, 188)]
        self.assertIn("?", "".join(shown), "the sound's header holds no byte to replace")
        expected = ["Film.AVI: DX50 DX50", "audio-first.avi: %s %s" % tuple(shown),
                    "divx.avi: DIVX DIVX", "mjpeg.avi: MJPG MJPG"]
        # zsh after the README's setopt null_glob.
        for shell, before_loop in ((["bash", "-c"], ""),
                                   ([shutil.which("busybox"), "sh", "-c"], ""),
                                   (["zsh", "-c"], "setopt null_glob; ")):
            with self.subTest(shell=shell[0]):
                proc = subprocess.run(shell + [before_loop + loop], cwd=self.ws.path,
                                      capture_output=True, text=True, check=True,
                                      env=self.tools_of(shell))
                self.assertEqual(sorted(proc.stdout.splitlines()), expected)
                self.assertEqual(proc.stderr, "")
        self.assert_files(before)

    def test_the_readmes_two_patterns_in_bash_busybox_and_zsh(self):
        # Only Film.AVI: bash and BusyBox hand the tool the pattern that matches
        # nothing, which it reports as not opened; zsh stops at it and runs nothing,
        # unless null_glob is set as the README says.
        self.fixture("divx.avi")
        os.rename(self.ws.join("divx.avi"), self.ws.join("Film.AVI"))
        line = " ".join(map(shlex.quote, self.program.command([]))) + " *.avi *.AVI </dev/null"
        for shell, before, out in (
                (["bash", "-c"], "", self.program.screen((OPEN_FAILED, b"*.avi"),
                                                         (CHANGED, b"Film.AVI"))),
                ([shutil.which("busybox"), "sh", "-c"], "",
                 self.program.screen((OPEN_FAILED, b"*.avi"), (NOT_DIVX, b"Film.AVI"))),
                (["zsh", "-c"], "", b""),
                (["zsh", "-c"], "setopt null_glob; ",
                 self.program.screen((NOT_DIVX, b"Film.AVI")))):
            with self.subTest(shell=shell[0], options=before):
                proc = subprocess.run(shell + [before + line], cwd=self.ws.path,
                                      capture_output=True)
                self.assertEqual(proc.stdout, out, proc.stderr)
                if not out:
                    self.assertIn(b"no matches found: *.avi", proc.stderr)

    def test_the_readmes_tree_list_and_restore_loop_give_every_film_its_codes_back(self):
        # A tree of films, names with blanks and a colon among them: the README's list
        # of a tree's codes, a run of the tool over the tree, then its restore loop:
        # every file as it was, in bash and BusyBox (its tools alone); the files that
        # were never DivX (one XVID already) are left alone.
        listing = [readme_command("find . -type f -iname '*.avi' -exec sh -c 'for f;")]
        restore = [readme_command("while IFS= read -r line")]
        films = {"a/one.avi": avi_bytes(b"DIVX", b"DX50"),
                 "a/b c/two: the sequel.AVI": avi_bytes(b"DX50", b"DIVX"),
                 "a/b c/three.avi": avi_bytes(b"DIVX", b"DIVX"),
                 "four.avi": avi_bytes(b"DX50", b"DX50"),
                 "xvid.avi": avi_bytes(b"XVID", b"XVID"),
                 "mjpeg.avi": avi_bytes(b"MJPG", b"MJPG")}
        for shell in (["bash", "-c"], [shutil.which("busybox"), "sh", "-c"]):
            with self.subTest(shell=shell[0]):
                top = tempfile.mkdtemp(dir=self.ws.path)
                for name, data in films.items():
                    os.makedirs(os.path.dirname(os.path.join(top, name)), exist_ok=True)
                    with open(os.path.join(top, name), "wb") as f:
                        f.write(data)
                subprocess.run(shell + [listing[0]], cwd=top, check=True,
                               env=self.tools_of(shell))
                with open(os.path.join(top, "codes-before.txt")) as f:
                    self.assertIn("./a/b c/two: the sequel.AVI: DX50 DIVX\n", f.read())
                names = [os.path.join(top, n) for n in films]
                subprocess.run(self.program.command(names), stdin=subprocess.DEVNULL,
                               capture_output=True, check=True)
                with open(os.path.join(top, "four.avi"), "rb") as f:
                    self.assertTrue(f.read() == relabelled(films["four.avi"]))
                proc = subprocess.run(shell + [restore[0]], cwd=top, capture_output=True,
                                      text=True, check=True, env=self.tools_of(shell))
                self.assertEqual(sorted(proc.stdout.splitlines()), [
                    "./a/b c/three.avi: DIVX DIVX", "./a/b c/two: the sequel.AVI: DX50 DIVX",
                    "./a/one.avi: DIVX DX50", "./four.avi: DX50 DX50"])
                self.assertEqual(proc.stderr, "")
                for name, data in films.items():
                    with open(os.path.join(top, name), "rb") as f:
                        self.assertTrue(f.read() == data, name)

    def test_the_documents_dd_lines_show_the_codes_and_undo_a_change(self):
        # A film of ffmpeg's with DIVX at 112 and DX50 at 188, as the README's example:
        # its dd lines show both codes; after a run its two printf lines give back every
        # byte. Without a list, DIVX at both offsets: ffprobe shows DIVX again and the
        # tool changes it once more. The manual pages show the same lines.
        show = [readme_command("dd if=movie.avi bs=1 skip=%d" % at) for at in (112, 188)]
        undo = [readme_command("printf %s | dd of=movie.avi bs=1 seek=%d" % (code, at))
                for code, at in (("DIVX", 112), ("DX50", 188))]
        pages = {}
        for page, name in (("avi-relabel.1", "movie.avi"), ("avi-relabel.de.1", "film.avi")):
            with open(os.path.join(os.path.dirname(README), "doc", page), encoding="utf-8") as f:
                pages[page] = f.read().replace("\\-", "-")
            for line in show + undo:
                self.assertIn(line.replace("movie.avi", name) + "\n", pages[page], page)
        self.fixture("divx.avi")
        film = self.ws.join("movie.avi")
        os.rename(self.ws.join("divx.avi"), film)
        with open(film, "r+b") as f:
            f.seek(188)
            f.write(b"DX50")
        with open(film, "rb") as f:
            original = f.read()
        frames = frame_digests(film)
        shown = subprocess.run(["bash", "-c", " && ".join(show)], cwd=self.ws.path,
                               capture_output=True, text=True, check=True)
        self.assertEqual(shown.stdout, "DIVX\nDX50\n")
        self.assertEqual(self.run_tool(["movie.avi"])[0],
                         self.program.screen((CHANGED, b"movie.avi")))
        self.assertEqual(codec_tags(film)[0], "XVID")
        subprocess.run(["bash", "-c", " && ".join(undo)], cwd=self.ws.path,
                       capture_output=True, check=True)
        with open(film, "rb") as f:
            self.assertTrue(f.read() == original, "the undo did not give every byte back")
        self.run_tool(["movie.avi"])
        subprocess.run(["bash", "-c", " && ".join(u.replace("DX50", "DIVX") for u in undo)],
                       cwd=self.ws.path, capture_output=True, check=True)
        with open(film, "rb") as f:
            relabelled_back = f.read()
        self.assertEqual(differing_offsets(original, relabelled_back), [189, 190, 191])
        self.assertEqual(codec_tags(film)[0], "DIVX")
        self.assertEqual(frame_digests(film), frames)
        self.assertEqual(self.run_tool(["movie.avi"])[0],
                         self.program.screen((CHANGED, b"movie.avi")))

    def test_the_readmes_ffmpeg_line_makes_an_audio_first_film_video_first_and_xvid(self):
        command = readme_command("ffmpeg -i film.avi")
        self.fixture("audio-first.avi")
        os.rename(self.ws.join("audio-first.avi"), self.ws.join("film.avi"))
        frames = frame_digests(self.ws.join("film.avi"))
        quiet = command.replace("ffmpeg ", "ffmpeg -v error -nostdin ", 1)
        # As it stands in bash, and in zsh, where an unquoted ? is a pattern.
        subprocess.run(["zsh", "-c", quiet.replace("film-xvid.avi", "zsh-xvid.avi")],
                       cwd=self.ws.path, check=True)
        self.assertTrue(os.path.isfile(self.ws.join("zsh-xvid.avi")))
        os.remove(self.ws.join("zsh-xvid.avi"))
        subprocess.run(["bash", "-c", quiet], cwd=self.ws.path, check=True)
        made = self.ws.join("film-xvid.avi")
        kinds = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type",
                                "-of", "csv=p=0", made], check=True, capture_output=True,
                               text=True).stdout.split()
        self.assertEqual(kinds, ["video", "audio"])
        self.assertEqual(codec_tags(made)[0], "XVID")
        # The same frames, the streams numbered otherwise: the MD5s, whatever the stream.
        self.assertEqual(sorted(line.split(",")[-1] for line in frame_digests(made)),
                         sorted(line.split(",")[-1] for line in frames))
        out, _ = self.run_tool(["film-xvid.avi"])
        self.assertEqual(out, self.program.screen((NOT_DIVX, b"film-xvid.avi")))


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
