"""A throw-away PostgreSQL server for tests and benchmarks: a cluster initialised in a temporary
directory, listening on 127.0.0.1 at a free port and on a unix socket inside that directory, removed
when the context ends.

The server refuses to run as root, so under root (CI, containers) initdb and postgres run as the
`postgres` user that Debian's package creates.
"""
import glob
import os
import pathlib
import pwd
import shutil
import socket
import subprocess
import tempfile


def _bindir():
    found = shutil.which("pg_ctl")
    if found:
        return pathlib.Path(found).resolve().parent
    # Debian keeps the server programs out of PATH, one folder per major version.
    versions = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"),
                      key=lambda p: int(pathlib.Path(p).parent.parent.name))
    if not versions:
        raise RuntimeError("no PostgreSQL server found: install Debian's `postgresql` package")
    return pathlib.Path(versions[-1]).parent


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class LocalPostgres:
    """`with LocalPostgres() as pg:` gives `pg.url` (a database named `velmora`) until the block ends."""

    def __init__(self, database="velmora", durable=False):
        self.database = database
        self.durable = durable
        self.bindir = _bindir()
        self.port = _free_port()
        self.dir = None
        self.url = None

    def _run(self, *args):
        command = [str(self.bindir / args[0]), *args[1:]]
        if os.geteuid() == 0:
            command = ["runuser", "-u", "postgres", "--", *command]
        return subprocess.run(command, check=True, capture_output=True, text=True, stdin=subprocess.DEVNULL)

    def start(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="velmora-pg-"))
        if os.geteuid() == 0:
            user = pwd.getpwnam("postgres")
            os.chown(self.dir, user.pw_uid, user.pw_gid)
        data = self.dir / "data"
        try:
            self._run("initdb", "-D", str(data), "-U", "postgres", "--auth=trust", "-E", "UTF8",
                      "--no-instructions", "--no-sync")
            # Enough connections for every Ray worker and test at once; unless asked to be durable (a
            # benchmark of real commits), no fsync: the cluster is thrown away.
            options = (f"-c listen_addresses=127.0.0.1 -c port={self.port} -c unix_socket_directories={self.dir} "
                       "-c max_connections=200")
            if not self.durable:
                options += " -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
            self._run("pg_ctl", "-D", str(data), "-l", str(self.dir / "server.log"), "-o", options, "-w", "start")
            self._run("createdb", "-h", str(self.dir), "-p", str(self.port), "-U", "postgres", self.database)
        except subprocess.CalledProcessError as e:
            log = self.dir / "server.log"
            detail = log.read_text()[-2000:] if log.exists() else ""
            self.stop()
            raise RuntimeError(f"PostgreSQL did not start: {e.stderr or e.stdout}\n{detail}") from None
        self.url = f"postgresql://postgres@127.0.0.1:{self.port}/{self.database}"
        return self

    def stop(self):
        if self.dir is None:
            return
        if (self.dir / "data" / "postmaster.pid").exists():
            try:
                self._run("pg_ctl", "-D", str(self.dir / "data"), "-m", "fast", "-w", "stop")
            except subprocess.CalledProcessError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
