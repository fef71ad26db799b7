"""The release's container image: an OCI image layout whose digests and sizes hold, one
image for each of the six platforms holding just the program of that processor's tar.gz
and the licence, and the image run with podman as a NAS owner runs it: on a mounted
folder, natively and on arm64 and arm/v7 through qemu-user-static, as another user,
stopped while it waits at its prompt, and from the README's compose.yaml.

Usage: check_image.py --source-dir DIR --release-files DIR --version VERSION
                      [unittest options]
Needs root, podman with runc, skopeo, podman-compose and qemu-user-static. Each run of
podman uses a store of this check's own, and a containers.conf that takes runc and limits
a container may set where the machine's own limits are higher than its user may give.
"""

import gzip
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
from check_readme import section  # noqa: E402
from harness import (CHANGED, NOT_DIVX, OPEN_FAILED, Program, avi_bytes,  # noqa: E402
                     relabelled)
from release_folder import parse_options  # noqa: E402

PLATFORMS = {("amd64", None): "x86_64", ("arm64", None): "aarch64", ("arm", "v7"): "arm",
             ("arm", "v6"): "arm", ("386", None): "i686", ("riscv64", None): "riscv64"}
LAYER_FILES = ["films", "usr", "usr/bin", "usr/bin/avi-relabel", "usr/share",
               "usr/share/doc", "usr/share/doc/avi-relabel",
               "usr/share/doc/avi-relabel/LICENSE"]
# The processors whose programs run here through qemu-user-static, and their handlers.
EMULATED = {"linux/arm64": "qemu-aarch64", "linux/arm/v7": "qemu-arm"}
CONTAINERS_CONF = """[containers]
default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]
[engine]
runtime = "runc"
"""
BINFMT = "/proc/sys/fs/binfmt_misc"


def sha256(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def program_of_tar_gz(path):
    with tarfile.open(path, "r:gz") as archive:
        for entry in archive.getmembers():
            if entry.name.endswith("/bin/avi-relabel"):
                return archive.extractfile(entry).read()
    raise AssertionError("%s holds no program" % path)


class ImageCase(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="avi-relabel-image-")
        os.chmod(cls.dir, 0o755)
        cls.image = os.path.join(options.release_files, "avi-relabel-%s-oci.tar" % options.version)
        cls.name = "localhost/avi-relabel:%s" % options.version
        conf = os.path.join(cls.dir, "containers.conf")
        with open(conf, "w") as f:
            f.write(CONTAINERS_CONF)
        os.environ["CONTAINERS_CONF"] = conf
        cls.store = ["--root", os.path.join(cls.dir, "store"),
                     "--runroot", os.path.join(cls.dir, "run"), "--storage-driver", "vfs"]
        with tarfile.open(cls.image) as archive:
            cls.entries = {entry.name: archive.extractfile(entry).read()
                           for entry in archive.getmembers() if entry.isfile()}
        cls.registered = []
        cls.register_emulators()

    @classmethod
    def tearDownClass(cls):
        cls.podman("system", "reset", "--force", check=False)
        for handler in cls.registered:
            with open(os.path.join(BINFMT, handler), "w") as f:
                f.write("-1")
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def register_emulators(cls):
        """Makes the kernel start the emulated processors' programs with qemu-user-static,
        as the package does on a machine that boots with systemd; handlers this check
        registers go again after it."""
        if not os.path.exists(os.path.join(BINFMT, "register")):
            subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT], check=True)
        for handler in EMULATED.values():
            if os.path.exists(os.path.join(BINFMT, handler)):
                continue
            with open("/usr/lib/binfmt.d/%s.conf" % handler) as f:
                rule = f.read().strip()
            with open(os.path.join(BINFMT, "register"), "w") as f:
                f.write(rule)
            cls.registered.append(handler)

    @classmethod
    def podman(cls, *words, check=True, **kwargs):
        proc = subprocess.run(["podman"] + cls.store + list(words), capture_output=True,
                              timeout=120, **kwargs)
        if check and proc.returncode != 0:
            raise AssertionError("podman %s failed (%d): %s" % (
                " ".join(words), proc.returncode, proc.stderr.decode(errors="replace")))
        return proc

    def blob(self, descriptor):
        """The blob a descriptor names, checked against the descriptor's digest and size."""
        data = self.entries["blobs/sha256/" + descriptor["digest"].split(":")[1]]
        self.assertEqual(sha256(data), descriptor["digest"])
        self.assertEqual(len(data), descriptor["size"])
        return data

    def platform_images(self):
        """(platform, config, the layer's files by name) of each image of the index."""
        top = json.loads(self.entries["index.json"])
        self.assertEqual(len(top["manifests"]), 1)
        index = json.loads(self.blob(top["manifests"][0]))
        images = []
        for descriptor in index["manifests"]:
            manifest = json.loads(self.blob(descriptor))
            config = json.loads(self.blob(manifest["config"]))
            self.assertEqual(len(manifest["layers"]), 1)
            packed = self.blob(manifest["layers"][0])
            plain = gzip.decompress(packed)
            self.assertEqual(config["rootfs"]["diff_ids"], [sha256(plain)])
            with tarfile.open(fileobj=io.BytesIO(plain)) as layer:
                files = {entry.name: (entry, layer.extractfile(entry).read() if entry.isfile()
                                      else None) for entry in layer.getmembers()}
            images.append((descriptor["platform"], config, files))
        return top, images

    def test_one_image_per_platform_with_the_tar_gzs_program_the_licence_and_nothing_else(self):
        self.assertEqual(json.loads(self.entries["oci-layout"]), {"imageLayoutVersion": "1.0.0"})
        top, images = self.platform_images()
        self.assertEqual(top["manifests"][0]["annotations"],
                         {"org.opencontainers.image.ref.name": "avi-relabel:" + options.version})
        with open(os.path.join(options.source_dir, "LICENSE"), "rb") as f:
            licence = f.read()
        with open(os.path.join(options.release_files, "BUILDINFO.txt")) as f:
            epoch = int(f.readline().split("SOURCE_DATE_EPOCH=")[1])
        created = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))
        found = set()
        for platform, config, files in images:
            key = (platform["architecture"], platform.get("variant"))
            found.add(key)
            with self.subTest(platform=key):
                self.assertEqual(platform["os"], "linux")
                self.assertEqual((config["architecture"], config.get("variant")), key)
                self.assertEqual(sorted(files), LAYER_FILES)
                program = program_of_tar_gz(os.path.join(
                    options.release_files,
                    "avi-relabel-%s-linux-%s.tar.gz" % (options.version, PLATFORMS[key])))
                self.assertTrue(files["usr/bin/avi-relabel"][1] == program,
                                "not the program of the tar.gz")
                self.assertEqual(files["usr/bin/avi-relabel"][0].mode, 0o755)
                self.assertTrue(files["usr/share/doc/avi-relabel/LICENSE"][1] == licence)
                self.assertTrue(all(e.uid == 0 and e.gid == 0 and e.mtime == epoch
                                    for e, _ in files.values()))
                self.assertEqual(config["config"]["Entrypoint"], ["/usr/bin/avi-relabel"])
                self.assertEqual(config["config"]["WorkingDir"], "/films")
                labels = config["config"]["Labels"]
                self.assertEqual(labels["org.opencontainers.image.version"], options.version)
                self.assertEqual(labels["org.opencontainers.image.licenses"], "MIT")
                self.assertEqual(labels["org.opencontainers.image.created"], created)
                self.assertEqual(config["created"], created)
        self.assertEqual(found, set(PLATFORMS))

    def films(self):
        """A folder of films for a container: a DivX one, one that is not, each writable by
        all, and a DivX one only root may write."""
        folder = tempfile.mkdtemp(dir=self.dir)
        os.chmod(folder, 0o777)
        for name, data, mode in (("film one.avi", avi_bytes(), 0o666),
                                 ("other.avi", avi_bytes(b"XVID", b"XVID"), 0o666),
                                 ("roots.avi", avi_bytes(), 0o644)):
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, mode)
        return folder

    def assert_run(self, folder, words, lines, changed):
        """podman run words on folder mounted at /films prints lines (message, name) and
        the prompt, ends with status 0, and changes exactly the files named in changed."""
        proc = self.podman("run", "--rm", "--network", "none", "-v", folder + ":/films",
                           *words, check=False, stdin=subprocess.DEVNULL)
        self.assertEqual(proc.stdout, Program("avi-relabel").screen(*lines),
                         proc.stderr.decode(errors="replace"))
        self.assertEqual(proc.returncode, 0)
        for name, data in (("film one.avi", avi_bytes()), ("roots.avi", avi_bytes()),
                           ("other.avi", avi_bytes(b"XVID", b"XVID"))):
            with open(os.path.join(folder, name), "rb") as f:
                self.assertTrue(f.read() == (relabelled(data) if name in changed else data),
                                "%s is not as it must be" % name)

    def test_the_loaded_image_relabels_a_mounted_folder_natively_and_emulated(self):
        loaded = self.podman("load", "-i", self.image)
        self.assertIn(self.name, loaded.stdout.decode())
        lines = [(CHANGED, b"film one.avi"), (NOT_DIVX, b"other.avi"),
                 (OPEN_FAILED, b"missing.avi")]
        names = ["film one.avi", "other.avi", "missing.avi"]
        self.assert_run(self.films(), [self.name] + names, lines, {"film one.avi"})
        for platform in EMULATED:
            with self.subTest(platform=platform):
                self.assert_run(self.films(), ["--platform", platform, "oci-archive:" + self.image]
                                + names, lines, {"film one.avi"})

    def test_another_user_in_a_locked_down_container_changes_only_what_it_may(self):
        self.podman("load", "-i", self.image)
        self.assert_run(self.films(), ["--user", "65534:65534", "--read-only", "--cap-drop",
                                       "ALL", self.name, "film one.avi", "roots.avi"],
                        [(CHANGED, b"film one.avi"), (OPEN_FAILED, b"roots.avi")],
                        {"film one.avi"})

    def test_skopeo_reads_the_archive_and_sees_every_platform(self):
        raw = subprocess.run(["skopeo", "inspect", "--raw", "oci-archive:" + self.image],
                             capture_output=True, check=True).stdout
        platforms = {(m["platform"]["architecture"], m["platform"].get("variant"))
                     for m in json.loads(raw)["manifests"]}
        self.assertEqual(platforms, set(PLATFORMS))

    def test_podman_stop_ends_a_run_waiting_at_its_prompt_at_once(self):
        # On a terminal the prompt waits for Enter; the program is the container's first
        # process, and SIGTERM must end it without podman's ten seconds and SIGKILL.
        self.podman("load", "-i", self.image)
        folder = self.films()
        container = self.podman("run", "-d", "-t", "--network", "none", "-v", folder + ":/films",
                                self.name, "film one.avi").stdout.decode().strip()
        deadline = time.monotonic() + 60
        while b"Bitte" not in self.podman("logs", container).stdout:
            self.assertLess(time.monotonic(), deadline, "the prompt did not come")
            time.sleep(0.05)
        started = time.monotonic()
        self.podman("stop", container)
        stopped = time.monotonic() - started
        status = self.podman("inspect", "--format", "{{.State.ExitCode}}", container).stdout
        self.podman("rm", container)
        self.assertEqual(int(status), 143)
        self.assertLess(stopped, 5, "podman stop took %.1f s" % stopped)

    def test_the_readmes_compose_file_relabels_the_films_it_names(self):
        self.podman("load", "-i", self.image)
        with open(os.path.join(options.source_dir, "README.md"), encoding="utf-8") as f:
            part = section(f.read(), "On a NAS box or with containers")
        compose = part.split("```yaml\n")[1].split("```")[0]
        folder = self.films()
        project = tempfile.mkdtemp(dir=self.dir)
        with open(os.path.join(project, "compose.yaml"), "w") as f:
            f.write(compose.replace("/volume1/films", folder))
        # podman-compose passes these to every podman it runs.
        proc = subprocess.run(["podman-compose", "--podman-args", " ".join(self.store),
                               "up", "--abort-on-container-exit"], cwd=project,
                              capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        out = proc.stdout.decode(errors="replace")
        self.assertIn("film one.avi wurde geändert.", out, proc.stderr.decode(errors="replace"))
        subprocess.run(["podman-compose", "--podman-args", " ".join(self.store), "down"],
                       cwd=project, capture_output=True, timeout=120)
        with open(os.path.join(folder, "film one.avi"), "rb") as f:
            self.assertTrue(f.read() == relabelled(avi_bytes()))


if __name__ == "__main__":
    options, argv = parse_options()
    unittest.main(argv=argv)
