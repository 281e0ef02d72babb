#!/usr/bin/python3
"""scripts/deps.sh against a stand-in package manager (apt-get, dpkg-query, the service
helpers and npm on the PATH, the policy-rc.d below DPKG_ROOT, all in a temporary folder):
the run set installs what the program and the demo need and nothing of the tests; the
test set adds the test packages and the node programs; no service may start while
apt-get runs, and the services that the packages it installed (their dependencies too)
enabled are disabled again, while an earlier package's stay; the machine's own
policy-rc.d is back afterwards, also after a run that was stopped; and an unknown set
is refused."""

import os
import shutil
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "deps.sh")
REFUSAL = "#!/bin/sh\n# scripts/deps.sh is installing packages: no service starts.\nexit 101\n"

# What the stand-in repository knows beyond empty packages (what each depends on, and
# its files): nginx-light brings nginx's service through a dependency, as Debian's does.
REPOSITORY = {
    "nginx-light": (["nginx-common"], ["/usr/sbin/nginx"]),
    "nginx-common": ([], ["/lib/systemd/system/nginx.service", "/lib/systemd/system/nginx@.service",
                          "/etc/init.d/nginx"]),
}

# The stand-ins keep their state below $FAKE_STATE: installed/<package> lists its files,
# repository/<package>.depends and .files describe it, enabled/<unit> marks an enabled
# service, and log collects what was asked.
STUBS = {
    # dpkg-query -W -f=<format> [packages], dpkg-query -L <package>
    "dpkg-query": r"""
installed=$FAKE_STATE/installed
if [[ $1 == -L ]]; then
  [[ -e $installed/$2 ]] && cat "$installed/$2"
  exit $?
fi
if [[ $# -ge 3 ]]; then
  status=0
  for package in "${@:3}"; do
    if [[ -e $installed/$package ]]; then
      echo "$package install ok installed"
    else
      echo "dpkg-query: no packages found matching $package" >&2
      status=1
    fi
  done
  exit $status
fi
for package in "$installed"/*; do [[ -e $package ]] && echo "ii  ${package##*/}"; done
exit 0
""",
    # apt-get update | install -y -qq --no-install-recommends <packages>
    "apt-get": r"""
log=$FAKE_STATE/log
if [[ $1 == update ]]; then echo "apt-get update" >>"$log"; exit 0; fi
shift
packages=()
for argument in "$@"; do [[ $argument == -* ]] || packages+=("$argument"); done
echo "apt-get install ${packages[*]}" >>"$log"
policy=$DPKG_ROOT/usr/sbin/policy-rc.d
if [[ -x $policy ]]; then
  "$policy" nginx.service start && answer=0 || answer=$?
else
  answer=none
fi
echo "policy while installing: $answer" >>"$log"
install() {
  local name=$1 dependency file depends=() files=()
  [[ -e $FAKE_STATE/installed/$name ]] && return 0
  [[ -e $FAKE_STATE/repository/$name.depends ]] && mapfile -t depends <"$FAKE_STATE/repository/$name.depends"
  [[ -e $FAKE_STATE/repository/$name.files ]] && mapfile -t files <"$FAKE_STATE/repository/$name.files"
  for dependency in "${depends[@]}"; do install "$dependency"; done
  printf '%s\n' "${files[@]}" >"$FAKE_STATE/installed/$name"
  # The package's maintainer script enables what it ships, as Debian's do.
  for file in "${files[@]}"; do
    [[ $file == /lib/systemd/system/* && $file != *@* ]] && : >"$FAKE_STATE/enabled/${file##*/}"
  done
  return 0
}
for name in "${packages[@]}"; do install "$name"; done
""",
    # deb-systemd-helper --quiet was-enabled <unit> | disable <unit>
    "deb-systemd-helper": r"""
[[ $1 == --quiet ]] && shift
marker=$FAKE_STATE/enabled/$2
[[ $1 == was-enabled ]] && { [[ -e $marker ]]; exit $?; }
echo "deb-systemd-helper $1 $2" >>"$FAKE_STATE/log"
[[ $1 == disable ]] && rm -f "$marker"
exit 0
""",
    "update-rc.d": r"""echo "update-rc.d $*" >>"$FAKE_STATE/log" """,
    "npm": r"""echo "npm $*" >>"$FAKE_STATE/log" """,
    "node": "",
    "sudo": r"""exec "$@" """,
}


class Deps(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.base = self.folder.name
        self.state = os.path.join(self.base, "state")
        self.root = os.path.join(self.base, "root")
        for folder in ("installed", "enabled", "repository"):
            os.makedirs(os.path.join(self.state, folder))
        os.makedirs(os.path.join(self.root, "usr", "sbin"))
        for name, (depends, files) in REPOSITORY.items():
            for suffix, lines in ((".depends", depends), (".files", files)):
                with open(os.path.join(self.state, "repository", name + suffix), "w") as f:
                    f.writelines(line + "\n" for line in lines)
        stubs = os.path.join(self.base, "bin")
        os.makedirs(stubs)
        for name, body in STUBS.items():
            path = os.path.join(stubs, name)
            with open(path, "w") as f:
                f.write("#!/bin/bash\n" + body + "\n")
            os.chmod(path, 0o755)
        self.environment = dict(os.environ, PATH=stubs + os.pathsep + os.environ["PATH"], FAKE_STATE=self.state,
                                DPKG_ROOT=self.root, HOME=os.path.join(self.base, "home"),
                                VELL_NPM_PEERS=os.path.join(self.base, "peers"))
        # A package installed before, whose service its owner enabled.
        self.installed("openssh-server", ["/lib/systemd/system/ssh.service"])
        open(os.path.join(self.state, "enabled", "ssh.service"), "w").close()

    def tearDown(self):
        self.folder.cleanup()

    def installed(self, name, files=()):
        with open(os.path.join(self.state, "installed", name), "w") as f:
            f.writelines(line + "\n" for line in files)

    def policy(self):
        return os.path.join(self.root, "usr", "sbin", "policy-rc.d")

    def deps(self, *sets):
        result = subprocess.run(["bash", SCRIPT, *sets], env=self.environment, capture_output=True, text=True)
        log = os.path.join(self.state, "log")
        if not os.path.exists(log):
            return result.returncode, result.stderr, []
        with open(log) as f:
            return result.returncode, result.stderr, f.read().splitlines()

    def apt_installed(self, lines):
        return next(line for line in lines if line.startswith("apt-get install ")).split()[2:]

    def test_the_run_set_is_the_programs_and_the_demos_without_their_services(self):
        code, errors, log = self.deps("run")
        self.assertEqual(code, 0, errors)
        packages = self.apt_installed(log)
        for needed in ("cmake", "g++", "libssl-dev", "libx11-dev", "fonts-dejavu-core", "nginx-light", "curl"):
            self.assertIn(needed, packages)
        for test_only in ("libgtest-dev", "libgmock-dev", "clang", "ccache", "xvfb", "dnsmasq-base",
                          "python3-websockets", "nodejs", "npm", "libbenchmark-dev"):
            self.assertNotIn(test_only, packages)
        self.assertFalse(any(line.startswith("npm") for line in log), log)
        self.assertIn("policy while installing: 101", log)
        # nginx's service came with a dependency: it is disabled again, its template
        # left alone; the earlier package's service stays enabled.
        self.assertIn("deb-systemd-helper disable nginx.service", log)
        self.assertIn("update-rc.d nginx disable", log)
        self.assertEqual(sorted(os.listdir(os.path.join(self.state, "enabled"))), ["ssh.service"])
        self.assertFalse(any("ssh" in line or "nginx@" in line for line in log if "disable" in line), log)
        self.assertFalse(os.path.lexists(self.policy()))

    def test_the_test_set_adds_the_tests_packages_and_node_programs(self):
        code, errors, log = self.deps("test")
        self.assertEqual(code, 0, errors)
        packages = self.apt_installed(log)
        for needed in ("nginx-light", "libgtest-dev", "clang", "ccache", "xvfb"):
            self.assertIn(needed, packages)
        self.assertNotIn("libbenchmark-dev", packages)
        self.assertEqual(len(packages), len(set(packages)))
        self.assertIn("npm ci --no-audit --no-fund --loglevel=error", log)
        # Nothing missing: no apt-get at all, and no node programs for the run set.
        for name in packages:
            self.installed(name)
        os.remove(os.path.join(self.state, "log"))
        self.assertEqual(self.deps("run"), (0, "", []))

    def test_the_machines_own_policy_is_back_afterwards_also_after_a_stopped_run(self):
        machine = "#!/bin/sh\nexit 0\n"
        saved = self.policy() + ".deps-sh-saved"
        # (policy-rc.d before, the one a stopped run saved, policy-rc.d expected after)
        cases = [
            ("none", None, None, None),
            ("the machine's", machine, None, machine),
            ("a refusal a stopped run left", REFUSAL, None, None),
            ("the machine's saved by a stopped run", REFUSAL, machine, machine),
        ]
        for what, before, stopped, after in cases:
            with self.subTest(what):
                for path, text in ((self.policy(), before), (saved, stopped)):
                    if os.path.lexists(path):
                        os.remove(path)
                    if text is not None:
                        with open(path, "w") as f:
                            f.write(text)
                        os.chmod(path, 0o755)
                shutil.rmtree(os.path.join(self.state, "installed"))
                os.makedirs(os.path.join(self.state, "installed"))
                if os.path.exists(os.path.join(self.state, "log")):
                    os.remove(os.path.join(self.state, "log"))
                code, errors, log = self.deps("run")
                self.assertEqual(code, 0, errors)
                self.assertIn("policy while installing: 101", log)
                self.assertFalse(os.path.lexists(saved))
                if after is None:
                    self.assertFalse(os.path.lexists(self.policy()))
                else:
                    with open(self.policy()) as f:
                        self.assertEqual(f.read(), after)

    def test_an_unknown_set_is_refused(self):
        code, errors, log = self.deps("run", "docs")
        self.assertEqual(code, 2)
        self.assertIn("unknown package set 'docs'", errors)
        self.assertEqual(log, [])


if __name__ == "__main__":
    unittest.main()
