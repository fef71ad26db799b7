"""The release's container images: the multi-platform OCI image layout whose digests and
sizes hold, one image for each of the six platforms holding just the program of that
processor's tar.gz and the licence; each processor's own archive, an OCI layout and a
Docker archive of one image; and the images run as a NAS owner runs them, with podman
and with Docker (a daemon of this check's own): loaded, on a mounted folder of films of
another owner, natively and on arm64 and arm through qemu-user-static, stopped while
they wait at their prompt, from the README's compose.yaml under podman-compose and
docker-compose, published to a registry on 127.0.0.1 and pulled for each platform.

Usage: check_image.py --source-dir DIR --release-files DIR --version VERSION
                      [unittest options]
Needs root, podman with runc, skopeo, podman-compose, Debian's docker.io, docker-compose
and docker-registry, BusyBox and qemu-user-static. Each run of podman uses a store of
this check's own, and a containers.conf that takes runc and limits a container may set
where the machine's own limits are higher than its user may give. The Docker daemon has
its own data, exec root, socket and pid file in the check's folder, vfs storage, no
iptables and no bridge, and is stopped after the check.
"""

import gzip
import hashlib
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "e2e"))
from check_readme import command_lines, section  # noqa: E402
from harness import (CHANGED, NOT_DIVX, OPEN_FAILED, Program, avi_bytes,  # noqa: E402
                     relabelled, wait_until_listening)
from release_folder import parse_options  # noqa: E402

PLATFORMS = {("amd64", None): "x86_64", ("arm64", None): "aarch64", ("arm", "v7"): "arm",
             ("arm", "v6"): "arm", ("386", None): "i686", ("riscv64", None): "riscv64"}
LAYER_FILES = ["films", "usr", "usr/bin", "usr/bin/avi-relabel", "usr/share",
               "usr/share/doc", "usr/share/doc/avi-relabel",
               "usr/share/doc/avi-relabel/LICENSE",
               "usr/share/doc/avi-relabel/THIRD-PARTY-NOTICES"]
# The processors whose programs run here through qemu-user-static, and their handlers.
EMULATED = {"linux/arm64": "qemu-aarch64", "linux/arm/v7": "qemu-arm"}
CONTAINERS_CONF = """[containers]
default_ulimits = ["nofile=1024:1024", "nproc=1024:1024"]
[engine]
runtime = "runc"
"""
BINFMT = "/proc/sys/fs/binfmt_misc"
# The platform of each processor's own archive.
PROCESSOR_PLATFORM = {"x86_64": ("amd64", None), "aarch64": ("arm64", None),
                      "arm": ("arm", "v6"), "i686": ("386", None), "riscv64": ("riscv64", None)}
# Debian's Docker (docker.io); the docker on PATH may be another.
DOCKER = "/usr/bin/docker"
# The owner of the films on a NAS share, as the README shows it.
FILMS_OWNER = (1026, 100)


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
        # docker and podman as a user's shell finds them, with this check's daemon and
        # store: the README's commands run as they stand.
        cls.bin = os.path.join(cls.dir, "bin")
        os.mkdir(cls.bin)
        for name, command in (("docker", [DOCKER]),
                              ("podman", [shutil.which("podman")] + cls.store)):
            with open(os.path.join(cls.bin, name), "w") as f:
                f.write("#!/bin/sh\nexec %s \"$@\"\n" % " ".join(command))
            os.chmod(os.path.join(cls.bin, name), 0o755)
        cls.docker_env = None
        cls.addClassCleanup(cls.stop_docker)

    @classmethod
    def tearDownClass(cls):
        cls.stop_docker()
        cls.podman("system", "reset", "--force", check=False)
        for handler in cls.registered:
            with open(os.path.join(BINFMT, handler), "w") as f:
                f.write("-1")
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def start_docker(cls):
        """Starts this check's own Docker daemon, once; returns the environment in which
        docker (and docker-compose) reach it, the wrappers of cls.bin first on PATH."""
        if cls.docker_env is not None:
            return cls.docker_env
        root = os.path.join(cls.dir, "docker")
        os.mkdir(root)
        sock = os.path.join(root, "docker.sock")
        cls.dockerd_log = os.path.join(root, "dockerd.log")
        with open(cls.dockerd_log, "wb") as log:
            cls.dockerd = subprocess.Popen(
                ["dockerd", "--data-root", os.path.join(root, "data"),
                 "--exec-root", os.path.join(root, "exec"), "--host", "unix://" + sock,
                 "--pidfile", os.path.join(root, "docker.pid"), "--storage-driver", "vfs",
                 "--iptables=false", "--ip6tables=false", "--bridge=none"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        env = dict(os.environ, DOCKER_HOST="unix://" + sock,
                   PATH=cls.bin + os.pathsep + os.environ["PATH"])
        deadline = time.monotonic() + 60
        while subprocess.run([DOCKER, "info"], env=env, capture_output=True).returncode != 0:
            with open(cls.dockerd_log, errors="replace") as f:
                said = f.read()[-3000:]
            if cls.dockerd.poll() is not None:
                raise AssertionError("dockerd ended with %d before it served:\n%s"
                                     % (cls.dockerd.returncode, said))
            if time.monotonic() > deadline:
                raise AssertionError("dockerd did not serve within 60 s:\n" + said)
            time.sleep(0.1)
        cls.docker_env = env
        return env

    @classmethod
    def stop_docker(cls):
        """Stops the daemon, its containers and its containerd, and leaves no mount."""
        if cls.docker_env is None:
            return
        listed = subprocess.run([DOCKER, "ps", "-aq"], env=cls.docker_env, capture_output=True,
                                text=True, timeout=60).stdout.split()
        if listed:
            subprocess.run([DOCKER, "rm", "-f"] + listed, env=cls.docker_env,
                           capture_output=True, timeout=60)
        cls.dockerd.send_signal(signal.SIGTERM)
        try:
            cls.dockerd.wait(timeout=30)
        except subprocess.TimeoutExpired:
            cls.dockerd.kill()
            cls.dockerd.wait(timeout=30)
        root = os.path.join(cls.dir, "docker")
        # containerd and the shims of containers it ran, if any outlived the daemon.
        subprocess.run(["pkill", "-KILL", "-f", "containerd.*" + re.escape(root)])
        with open("/proc/self/mounts") as f:
            mounts = [line.split()[1] for line in f if line.split()[1].startswith(root)]
        for mount in reversed(mounts):
            subprocess.run(["umount", "-l", mount])
        cls.docker_env = None

    def docker(self, *words, check=True, **kwargs):
        proc = subprocess.run([DOCKER] + list(words), env=self.start_docker(),
                              capture_output=True, timeout=300, **kwargs)
        if check and proc.returncode != 0:
            raise AssertionError("docker %s failed (%d): %s" % (
                " ".join(words), proc.returncode, proc.stderr.decode(errors="replace")))
        return proc

    def archive(self, processor):
        return os.path.join(options.release_files, "avi-relabel-%s-image-%s.tar"
                            % (options.version, processor))

    def readme_section(self):
        with open(os.path.join(options.source_dir, "README.md"), encoding="utf-8") as f:
            return section(f.read(), "On a NAS box or with containers")

    def readme_command(self, start):
        """The one command line of the README's container section that starts so."""
        found = [line for line in command_lines(self.readme_section()) if line.startswith(start)]
        self.assertEqual(len(found), 1, start)
        return found[0]

    def shell(self, line, cwd, env=None, shell=("sh",)):
        """Runs a README line in a shell in cwd, the check's docker and podman on PATH."""
        env = env or dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"])
        return subprocess.run(list(shell) + ["-c", line], cwd=cwd, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=300)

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
                self.assertEqual(labels["org.opencontainers.image.licenses"],
                                 "MIT AND LGPL-2.1-or-later AND GPL-3.0-or-later WITH "
                                 "GCC-exception-3.1")
                self.assertEqual(labels["org.opencontainers.image.created"], created)
                self.assertEqual(config["created"], created)
        self.assertEqual(found, set(PLATFORMS))

    def films(self):
        """A folder of films as a NAS share holds them, of its owner (FILMS_OWNER), mode
        0644: a DivX one, one that is not; and a DivX one of root's."""
        folder = tempfile.mkdtemp(dir=self.dir)
        os.chmod(folder, 0o755)
        os.chown(folder, *FILMS_OWNER)
        for name, data, owner in (("film one.avi", avi_bytes(), FILMS_OWNER),
                                  ("other.avi", avi_bytes(b"XVID", b"XVID"), FILMS_OWNER),
                                  ("roots.avi", avi_bytes(), (0, 0))):
            path = os.path.join(folder, name)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o644)
            os.chown(path, *owner)
        return folder

    def assert_films(self, folder, changed):
        for name, data in (("film one.avi", avi_bytes()), ("roots.avi", avi_bytes()),
                           ("other.avi", avi_bytes(b"XVID", b"XVID"))):
            with open(os.path.join(folder, name), "rb") as f:
                self.assertTrue(f.read() == (relabelled(data) if name in changed else data),
                                "%s is not as it must be" % name)

    def assert_run(self, folder, words, lines, changed):
        """podman run words on folder mounted at /films prints lines (message, name) and
        the prompt, ends with status 0, and changes exactly the files named in changed."""
        proc = self.podman("run", "--rm", "--network", "none", "-v", folder + ":/films",
                           *words, check=False, stdin=subprocess.DEVNULL)
        self.assertEqual(proc.stdout, Program("avi-relabel").screen(*lines),
                         proc.stderr.decode(errors="replace"))
        self.assertEqual(proc.returncode, 0)
        self.assert_films(folder, changed)

    def test_the_loaded_image_relabels_a_mounted_folder_natively_and_emulated(self):
        loaded = self.podman("load", "-i", self.image)
        self.assertIn(self.name, loaded.stdout.decode())
        lines = [(CHANGED, b"film one.avi"), (NOT_DIVX, b"other.avi"),
                 (OPEN_FAILED, b"missing.avi")]
        names = ["film one.avi", "other.avi", "missing.avi"]
        user = ["--user", "%d:%d" % FILMS_OWNER]
        self.assert_run(self.films(), user + [self.name] + names, lines, {"film one.avi"})
        for platform in EMULATED:
            with self.subTest(platform=platform):
                self.assert_run(self.films(), user + ["--platform", platform,
                                                      "oci-archive:" + self.image] + names,
                                lines, {"film one.avi"})

    def test_the_films_owner_in_a_locked_down_container_changes_only_what_it_may(self):
        self.podman("load", "-i", self.image)
        self.assert_run(self.films(), ["--user", "%d:%d" % FILMS_OWNER, "--read-only",
                                       "--cap-drop", "ALL", self.name, "film one.avi",
                                       "roots.avi"],
                        [(CHANGED, b"film one.avi"), (OPEN_FAILED, b"roots.avi")],
                        {"film one.avi"})

    def test_skopeo_reads_the_archive_and_sees_every_platform(self):
        raw = subprocess.run(["skopeo", "inspect", "--raw", "oci-archive:" + self.image],
                             capture_output=True, check=True).stdout
        platforms = {(m["platform"]["architecture"], m["platform"].get("variant"))
                     for m in json.loads(raw)["manifests"]}
        self.assertEqual(platforms, set(PLATFORMS))

    @unittest.skipUnless(os.uname().machine == "x86_64", "the check reads x86-64 system calls")
    def test_a_stop_ends_a_run_waiting_at_its_prompt_at_once_with_docker_and_podman(self):
        # On a terminal (-t) the prompt waits for Enter; the program is the container's
        # first process, and SIGTERM must end it without the engine's ten seconds and
        # SIGKILL.
        self.podman("load", "-i", self.image)
        self.docker("load", "-i", self.archive("x86_64"))
        for engine, run, name in (("podman", self.podman, self.name),
                                  ("docker", self.docker, "avi-relabel:" + options.version)):
            with self.subTest(engine=engine):
                folder = self.films()
                container = run("run", "-d", "-t", "--network", "none", "--user",
                                "%d:%d" % FILMS_OWNER, "-v", folder + ":/films", name,
                                "film one.avi").stdout.decode().strip()
                # At the prompt: the program reads its input, descriptor 0 (read is
                # system call 0 of x86-64, this machine's processor).
                pid = int(run("inspect", "--format", "{{.State.Pid}}", container).stdout)
                deadline = time.monotonic() + 60
                while True:
                    with open("/proc/%d/syscall" % pid) as f:
                        if f.read().startswith("0 0x0 "):
                            break
                    self.assertLess(time.monotonic(), deadline, "the prompt did not come")
                    time.sleep(0.05)
                started = time.monotonic()
                run("stop", container)
                stopped = time.monotonic() - started
                status = run("inspect", "--format", "{{.State.ExitCode}}", container).stdout
                run("rm", container)
                self.assertEqual(int(status), 143)
                self.assertLess(stopped, 2, "%s stop took %.1f s" % (engine, stopped))
                self.assert_films(folder, {"film one.avi"})

    def test_the_readmes_compose_file_relabels_the_films_it_names(self):
        self.podman("load", "-i", self.image)
        self.docker("load", "-i", self.archive("x86_64"))
        compose = self.readme_section().split("```yaml\n")[1].split("```")[0]
        self.assertIn('    user: "%d:%d"\n' % FILMS_OWNER, compose)
        self.assertIn('    restart: "no"\n', compose)
        # podman-compose passes these to every podman it runs; docker-compose reaches the
        # check's daemon through DOCKER_HOST.
        podman_args = ["--podman-args", " ".join(self.store)]
        for tool, up, down, env in (
                ("podman-compose", podman_args + ["up", "--abort-on-container-exit"],
                 podman_args + ["down"], None),
                ("docker-compose", ["up", "--abort-on-container-exit"], ["down"],
                 self.start_docker())):
            with self.subTest(tool=tool):
                folder = self.films()
                project = tempfile.mkdtemp(dir=self.dir)
                with open(os.path.join(project, "compose.yaml"), "w") as f:
                    f.write(compose.replace("/volume1/films", folder))
                proc = subprocess.run([tool] + up, cwd=project, capture_output=True,
                                      timeout=120, stdin=subprocess.DEVNULL, env=env)
                out = proc.stdout.decode(errors="replace")
                subprocess.run([tool] + down, cwd=project, capture_output=True, timeout=120,
                               env=env)
                self.assertEqual(out.count("film one.avi wurde geändert."), 1,
                                 out + proc.stderr.decode(errors="replace"))
                self.assertIn("film two.avi kann nicht geöffnet werden.", out)
                self.assert_films(folder, {"film one.avi"})

    def test_each_processors_archive_is_an_oci_layout_and_a_docker_archive_of_its_image(self):
        _, images = self.platform_images()
        configs = {(p["architecture"], p.get("variant")): c for p, c, _ in images}
        for processor, key in PROCESSOR_PLATFORM.items():
            with self.subTest(processor=processor):
                with tarfile.open(self.archive(processor)) as archive:
                    entries = {e.name: archive.extractfile(e).read()
                               for e in archive.getmembers() if e.isfile()}
                top = json.loads(entries["index.json"])
                self.assertEqual(len(top["manifests"]), 1)
                descriptor = top["manifests"][0]
                self.assertEqual(descriptor["annotations"],
                                 {"org.opencontainers.image.ref.name":
                                  "avi-relabel:" + options.version})
                platform = descriptor["platform"]
                self.assertEqual((platform["architecture"], platform.get("variant")), key)
                manifest = json.loads(entries["blobs/sha256/" + descriptor["digest"][7:]])
                docker = json.loads(entries["manifest.json"])
                self.assertEqual(docker, [{
                    "Config": "blobs/sha256/" + manifest["config"]["digest"][7:],
                    "RepoTags": ["avi-relabel:" + options.version],
                    "Layers": ["blobs/sha256/" + manifest["layers"][0]["digest"][7:]]}])
                config = entries[docker[0]["Config"]]
                # The image the multi-platform archive holds for that platform, the same
                # config (so the same image ID) and the tar.gz's program.
                self.assertEqual(json.loads(config), configs[key])
                with tarfile.open(fileobj=io.BytesIO(
                        gzip.decompress(entries[docker[0]["Layers"][0]]))) as layer:
                    program = layer.extractfile("usr/bin/avi-relabel").read()
                self.assertTrue(program == program_of_tar_gz(os.path.join(
                    options.release_files, "avi-relabel-%s-linux-%s.tar.gz"
                    % (options.version, processor))))
                self.assertEqual(sorted(entries), sorted(
                    ["oci-layout", "index.json", "manifest.json"] +
                    ["blobs/sha256/" + d["digest"][7:] for d in
                     [descriptor, manifest["config"]] + manifest["layers"]]))

    def test_docker_and_podman_load_each_processors_archive_as_the_version(self):
        # The multi-platform archive, which has no manifest.json, is not Docker's.
        self.assertNotEqual(self.docker("load", "-i", self.image, check=False).returncode, 0)
        for processor, (architecture, variant) in PROCESSOR_PLATFORM.items():
            with self.subTest(processor=processor):
                loaded = self.docker("load", "-i", self.archive(processor)).stdout.decode()
                self.assertIn("Loaded image: avi-relabel:%s\n" % options.version, loaded)
                found = self.docker("image", "inspect", "--format",
                                    "{{.Architecture}} {{.Variant}}",
                                    "avi-relabel:" + options.version).stdout.decode().split()
                self.assertEqual(found, [architecture] + ([variant] if variant else []))
                loaded = self.podman("load", "-i", self.archive(processor)).stdout.decode()
                self.assertIn("Loaded image: %s\n" % self.name, loaded)
                found = self.podman("image", "inspect", "--format", "{{.Architecture}}",
                                    self.name).stdout.decode().split()
                self.assertEqual(found, [architecture])

    def test_the_readmes_commands_relabel_another_owners_films_natively_and_emulated(self):
        # The owner as the README finds it, with the shell's stat and BusyBox's.
        folder = self.films()
        stat = self.readme_command("stat ")
        for shell in (("sh",), ("busybox", "sh")):
            with self.subTest(shell=shell):
                proc = self.shell(stat.replace("*.avi", "film*.avi other.avi"), folder,
                                  shell=shell)
                self.assertEqual(proc.stdout, b"%d:%d\n" % FILMS_OWNER, proc.stderr)
        names = "'film one.avi' other.avi roots.avi"
        lines = Program("avi-relabel").screen((CHANGED, b"film one.avi"), (NOT_DIVX, b"other.avi"),
                                              (OPEN_FAILED, b"roots.avi"))
        env = self.start_docker()
        for engine in ("docker", "podman"):
            load = self.readme_command(engine + " load ")
            run = self.readme_command(engine + " run --rm --network none --user")
            for processor in ("x86_64", "aarch64", "arm"):
                with self.subTest(engine=engine, processor=processor):
                    folder = self.films()
                    proc = self.shell(load.replace("avi-relabel-%s-image-x86_64.tar"
                                                   % options.version, self.archive(processor)),
                                      folder, env=env)
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    proc = self.shell(run.replace("*.avi", names), folder, env=env)
                    self.assertEqual(proc.stdout, lines, proc.stderr)
                    self.assertEqual(proc.returncode, 0)
                    self.assert_films(folder, {"film one.avi"})
        # The tree loop, every film below the folder, with the host's image.
        self.docker("load", "-i", self.archive("x86_64"))
        top = tempfile.mkdtemp(dir=self.dir)
        os.chown(top, *FILMS_OWNER)
        for depth in ("a", os.path.join("a", "b c")):
            os.makedirs(os.path.join(top, depth), exist_ok=True)
            os.chown(os.path.join(top, depth), *FILMS_OWNER)
            path = os.path.join(top, depth, "Film.AVI")
            with open(path, "wb") as f:
                f.write(avi_bytes())
            os.chown(path, *FILMS_OWNER)
        proc = self.shell(self.readme_command("find . "), top, env=env)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        for depth in ("a", os.path.join("a", "b c")):
            with open(os.path.join(top, depth, "Film.AVI"), "rb") as f:
                self.assertTrue(f.read() == relabelled(avi_bytes()), depth)

    def films_owner_account(self, home):
        """An account of the films' owner (FILMS_OWNER) with home, and the subordinate ids
        useradd gives it, which rootless podman maps; after the case its processes (podman
        keeps one for its user namespace) are ended and the account, its ids and
        /etc/subuid and /etc/subgid are as they were."""
        name = "avi-relabel-nas"
        taken = subprocess.run(["getent", "passwd", str(FILMS_OWNER[0])],
                               capture_output=True, text=True).stdout
        self.assertEqual(taken, "", "uid %d is taken on this machine" % FILMS_OWNER[0])
        tables = {}
        for table in ("/etc/subuid", "/etc/subgid"):
            if os.path.exists(table):
                with open(table) as f:
                    tables[table] = f.read()

        def restore():
            subprocess.run(["pkill", "-KILL", "-U", str(FILMS_OWNER[0])])
            deadline = time.monotonic() + 30
            while subprocess.run(["pgrep", "-U", str(FILMS_OWNER[0])],
                                 capture_output=True).returncode == 0:
                self.assertLess(time.monotonic(), deadline, "the owner's processes stay")
                time.sleep(0.05)
            subprocess.run(["userdel", name], check=True, capture_output=True)
            for table in ("/etc/subuid", "/etc/subgid"):
                if table in tables:
                    with open(table, "w") as f:
                        f.write(tables[table])
                elif os.path.exists(table):
                    os.remove(table)
        subprocess.run(["useradd", "--uid", str(FILMS_OWNER[0]), "--gid", str(FILMS_OWNER[1]),
                        "--no-create-home", "--home-dir", home, "--shell", "/bin/sh", name],
                       check=True, capture_output=True)
        self.addCleanup(restore)
        for table in ("/etc/subuid", "/etc/subgid"):
            with open(table) as f:
                self.assertRegex(f.read(), r"(?m)^%s:\d+:65536$" % name, table)
        return name

    def test_rootless_podman_run_by_the_films_owner_needs_no_user(self):
        # The README's rootless command, run by the owner's own account: its container's
        # root is that owner, so the films are changed without --user.
        home = tempfile.mkdtemp(dir=self.dir)
        os.chmod(home, 0o755)
        runtime = os.path.join(home, "run")
        os.mkdir(runtime, 0o700)
        for path in (home, runtime):
            os.chown(path, *FILMS_OWNER)
        self.films_owner_account(home)
        archive = os.path.join(home, "image.tar")
        shutil.copy(self.archive("x86_64"), archive)
        os.chmod(archive, 0o644)
        folder = self.films()
        run = self.readme_command("podman run --rm --network none -v")
        proc = subprocess.run(
            ["setpriv", "--reuid", str(FILMS_OWNER[0]), "--regid", str(FILMS_OWNER[1]),
             "--init-groups", "env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
             "HOME=" + home, "XDG_RUNTIME_DIR=" + runtime, "sh", "-c",
             "podman load -i %s >/dev/null && %s" % (archive, run.replace(
                 "*.avi", "'film one.avi' other.avi roots.avi"))],
            cwd=folder, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        self.assertEqual(proc.stdout, Program("avi-relabel").screen(
            (CHANGED, b"film one.avi"), (NOT_DIVX, b"other.avi"), (OPEN_FAILED, b"roots.avi")),
            proc.stderr.decode(errors="replace"))
        self.assertEqual(proc.returncode, 0)
        self.assertNotIn(b"no subuid ranges", proc.stderr)
        self.assert_films(folder, {"film one.avi"})

    def start_registry(self):
        """Debian's docker-registry on 127.0.0.1, storing in the check's folder; its
        address, and the registry is stopped after the case."""
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        folder = tempfile.mkdtemp(dir=self.dir)
        config = os.path.join(folder, "config.yml")
        with open(config, "w") as f:
            f.write("version: 0.1\nstorage:\n  filesystem:\n    rootdirectory: %s\n"
                    "http:\n  addr: 127.0.0.1:%d\n" % (os.path.join(folder, "data"), port))
        registry = subprocess.Popen(["docker-registry", "serve", config],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        self.addCleanup(registry.wait, 30)
        self.addCleanup(registry.terminate)
        wait_until_listening(self, port, registry, "the registry")
        return "127.0.0.1:%d" % port

    def test_the_published_image_is_pulled_by_docker_and_podman_for_each_platform(self):
        address = self.start_registry()
        repository = address + "/avi-relabel"
        publish = [os.path.join(options.source_dir, "scripts", "publish-image")]
        # From another folder, with the release's path relative to it.
        proc = subprocess.run(publish + ["--latest", os.path.relpath(options.release_files,
                                                                     self.dir), repository],
                              cwd=self.dir, capture_output=True, text=True, timeout=300)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        top = json.loads(self.entries["index.json"])
        for tag in (options.version, "latest"):
            self.assertIn("Published %s:%s (%s)" % (repository, tag, top["manifests"][0]["digest"]),
                          proc.stdout)
        for (architecture, variant), processor in PLATFORMS.items():
            platform = "linux/" + architecture + ("/" + variant if variant else "")
            program = program_of_tar_gz(os.path.join(
                options.release_files, "avi-relabel-%s-linux-%s.tar.gz"
                % (options.version, processor)))
            for engine, run, pull in (
                    ("docker", self.docker, ["pull", "--platform", platform]),
                    ("podman", self.podman, ["pull", "--tls-verify=false", "--platform",
                                             platform])):
                with self.subTest(engine=engine, platform=platform):
                    name = "%s:%s" % (repository, options.version)
                    run(*(pull + [name]))
                    container = run("create", name).stdout.decode().strip()
                    copied = run("cp", container + ":/usr/bin/avi-relabel", "-").stdout
                    run("rm", container)
                    with tarfile.open(fileobj=io.BytesIO(copied)) as archive:
                        self.assertTrue(archive.extractfile("avi-relabel").read() == program,
                                        "not the program of the %s tar.gz" % processor)
        # A registry that cannot be reached: said so, and not published.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            closed = probe.getsockname()[1]
        proc = subprocess.run(publish + [options.release_files,
                                         "127.0.0.1:%d/avi-relabel" % closed],
                              capture_output=True, text=True, timeout=300)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("was not published: the registry cannot be reached or refused", proc.stderr)
        self.assertIn("connection refused", proc.stderr)


if __name__ == "__main__":
    options, argv = parse_options()
    unittest.main(argv=argv)
