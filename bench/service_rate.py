#!/usr/bin/env python3
"""The real service with the stand-in models on a home of many small text files, loopback only.

  SEMSEARCH_TEST_PGHOST=127.0.0.1 SEMSEARCH_TEST_PGPORT=55620 SEMSEARCH_TEST_PGUSER=postgres \\
    bench/service_rate.py --files 2000 [--rate-seconds 180] [--rest-seconds 180] [--dir DIR]
                          [--finish-directly] [--cleanup]

Writes --files text files of one line each into one administrator's home (1,000 per directory;
kept in DIR between runs of the same size), creates a fresh database on the test cluster, starts
the stand-in gateway, the stand-in model services and build/semsearch, and reports:
  - the first catalogue pass: seconds from start until every file has its record, and until
    every file has its additions row; the service's peak resident memory (VmHWM) by then;
  - the indexing rate: files that reached "finish" per second over --rate-seconds (or until all
    are finished, when sooner), counted in the database;
  - at rest (only when every file has finished within --finish-limit seconds): CPU seconds per
    minute of the service and of the PostgreSQL cluster (all its processes) over --rest-seconds,
    from /proc.
Everything it started is stopped at the end, the database dropped; --cleanup removes the files.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLK_TCK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pg_env():
    host = os.environ.get("SEMSEARCH_TEST_PGHOST", "127.0.0.1")
    port = os.environ.get("SEMSEARCH_TEST_PGPORT", "5432")
    user = os.environ.get("SEMSEARCH_TEST_PGUSER", "postgres")
    return host, port, user


def psql(db, sql):
    host, port, user = pg_env()
    out = subprocess.run(["psql", "-h", host, "-p", port, "-U", user, "-d", db, "-qAtX", "-c", sql],
                         check=True, capture_output=True, text=True)
    return out.stdout.strip()


def count(db, sql):
    try:
        return int(psql(db, sql) or 0)
    except subprocess.CalledProcessError:
        return 0  # tables not created yet


def make_files(home, files):
    marker = os.path.join(home, ".complete")
    if os.path.exists(marker):
        return 0.0
    t0 = time.monotonic()
    shutil.rmtree(home, ignore_errors=True)
    for i in range(files):
        d = os.path.join(home, "notes", "d%04d" % (i // 1000))
        if i % 1000 == 0:
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "note-%07d.txt" % i), "w") as f:
            f.write("note %d about the garden, the tomatoes and the basil on the balcony\n" % i)
    open(marker, "w").close()
    return time.monotonic() - t0


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime, stime, and the same of the children it waited for (the listing's fdfind)
    return int(fields[11]) + int(fields[12]) + int(fields[13]) + int(fields[14])


def cluster_pids():
    """The postmaster of the test cluster (found by its port) and all its children."""
    _, port, _ = pg_env()
    postmaster = None
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and argv[0].endswith(b"/postgres") and b"-D" in argv:
            data = argv[argv.index(b"-D") + 1].decode()
            try:
                with open(os.path.join(data, "postmaster.pid")) as f:
                    lines = f.read().split("\n")
                if len(lines) > 3 and lines[3].strip() == port:
                    postmaster = int(pid)
            except OSError:
                continue
    if postmaster is None:
        return []
    pids = [postmaster]
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open("/proc/%s/stat" % pid) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == postmaster:
                        pids.append(int(pid))
            except OSError:
                pass
    return pids


def cluster_ticks():
    total = 0
    for pid in cluster_pids():
        try:
            total += cpu_ticks(pid)
        except OSError:
            pass  # a backend that ended in between
    return total


def vm_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def vm_hwm_kib(pid):
    return vm_kib(pid, "VmHWM")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--dir", default="/tmp/semsearch-rate")
    ap.add_argument("--rate-seconds", type=float, default=180)
    ap.add_argument("--rest-seconds", type=float, default=180)
    ap.add_argument("--catalog-limit", type=float, default=1800)
    ap.add_argument("--finish-limit", type=float, default=600)
    ap.add_argument("--cleanup", action="store_true")
    ap.add_argument("--finish-directly", action="store_true",
                    help="before the rest phase, give every file still waiting a 'finish' status "
                         "in the database (no vectors), so that a large home is at rest soon")
    args = ap.parse_args()

    base = os.path.join(args.dir, str(args.files))
    home_root = os.path.join(base, "home")
    made = make_files(os.path.join(home_root, "alice"), args.files)
    print("files: %d in %s%s" % (args.files, home_root,
                                 " (written in %.1f s)" % made if made else " (kept)"), flush=True)
    print("load before: %s" % open("/proc/loadavg").read().strip(), flush=True)

    run = os.path.join(base, "run")
    shutil.rmtree(run, ignore_errors=True)
    os.makedirs(os.path.join(run, "videorag"))
    os.makedirs(os.path.join(run, "media"))
    db = "semsearch_rate_%d" % os.getpid()
    psql("postgres", "CREATE DATABASE %s" % db)
    host, port, user = pg_env()
    env = dict(os.environ)
    env.update({
        "DB_HOST": host, "DB_PORT": port, "DB_USER": user, "DB_PASSWORD": "unused-trust-auth",
        "DB_NAME": db, "APP_PORT_KSTAPP": str(free_port()), "APP_LISTEN_HOST": "127.0.0.1",
        "APP_USER_HOME_DIR": home_root + "/", "APP_External_Mount_DIR": os.path.join(run, "media"),
        "APP_VIDEORAG_CACHE_DIR": os.path.join(run, "videorag") + "/",
        "APP_DEVSHELL_MARKER": os.path.join(run, "no-devshell"),
        "SEMSEARCH_MODELS_PORT": str(free_port()),
    })
    for k in ("APP_GATEWAY_SOCKET", "KSTAPP_API_GATEWAY_ADDRESS", "APP_VIDEO_RAG_ADDRESS"):
        env.pop(k, None)
    # The stand-ins are started by the same scripts scripts/run sources; their exports are read back.
    starter = ("root=%s; run_dir=%s; pids=(); source %s/devstack/start-gateway >&2; "
               "source %s/devstack/start-models >&2; echo ${pids[@]}; env -0"
               % (ROOT, run, ROOT, ROOT))
    out = subprocess.run(["bash", "-c", starter], env=env, capture_output=True, check=True)
    first, rest = out.stdout.split(b"\n", 1)
    helper_pids = [int(p) for p in first.split()]
    for item in rest.split(b"\0"):
        if b"=" in item:
            k, v = item.split(b"=", 1)
            env[k.decode()] = v.decode()

    log = open(os.path.join(run, "service.log"), "w")
    t_start = time.monotonic()
    service = subprocess.Popen([os.path.join(ROOT, "build", "semsearch")], env=env, stdout=log,
                               stderr=subprocess.STDOUT)
    status = 0
    try:
        t_records = t_additions = None
        while time.monotonic() - t_start < args.catalog_limit:
            if service.poll() is not None:
                raise RuntimeError("the service ended; see %s/service.log" % run)
            if t_records is None and count(db, "SELECT count(*) FROM file_metadata") >= args.files:
                t_records = time.monotonic() - t_start
            if t_records is not None and count(
                    db, "SELECT count(*) FROM file_additions") >= args.files:
                t_additions = time.monotonic() - t_start
                break
            time.sleep(0.5)
        hwm = vm_hwm_kib(service.pid)
        if t_additions is None:
            print("catalogue: not complete within %.0f s (records at %s)"
                  % (args.catalog_limit, t_records), flush=True)
            status = 1
            return status
        print("catalogue from start: every record after %.1f s, every additions row after %.1f s"
              % (t_records, t_additions), flush=True)
        print("service peak resident memory so far: %.1f MB" % (hwm / 1024.0), flush=True)
        print("load: %s" % open("/proc/loadavg").read().strip(), flush=True)

        if args.rate_seconds > 0:
            done_sql = "SELECT count(*) FROM file_embeddings WHERE status = 'finish'"
            n0, r0 = count(db, done_sql), time.monotonic()
            n1, r1 = n0, r0
            while time.monotonic() - r0 < args.rate_seconds and n1 < args.files:
                time.sleep(1)
                n1, r1 = count(db, done_sql), time.monotonic()
            print("indexing: %d files finished in %.1f s = %.1f files/s (finished %d -> %d of %d)"
                  % (n1 - n0, r1 - r0, (n1 - n0) / (r1 - r0), n0, n1, args.files), flush=True)
            print("load: %s" % open("/proc/loadavg").read().strip(), flush=True)

        if args.rest_seconds > 0:
            undone_sql = ("SELECT count(*) FROM file_metadata m WHERE NOT EXISTS (SELECT 1 FROM "
                          "file_embeddings e WHERE e.file_id = m.id AND e.status = 'finish')")
            if args.finish_directly:
                psql(db, "INSERT INTO file_embeddings (created_at, updated_at, deleted_at, file_id, "
                         "status, error, begin_time, end_time) SELECT 1, 1, 0, m.id, 'finish', '', 1, 1 "
                         "FROM file_metadata m WHERE NOT EXISTS (SELECT 1 FROM file_embeddings e "
                         "WHERE e.file_id = m.id) ON CONFLICT (file_id) DO UPDATE SET "
                         "status = 'finish', error = ''")
                print("every waiting file given 'finish' in the database", flush=True)
            w0 = time.monotonic()
            while count(db, undone_sql) > 0 and time.monotonic() - w0 < args.finish_limit:
                time.sleep(2)
            if count(db, undone_sql) > 0:
                print("at rest: not every file finished within %.0f s" % args.finish_limit)
            else:
                print("every file finished %.1f s after start" % (time.monotonic() - t_start))
                # The first cycle's second pass (MIME types) may still run after every addition
                # exists; the rest starts once it is done and one more cycle has passed.
                untyped_sql = "SELECT count(*) FROM file_metadata WHERE mime = ''"
                while count(db, untyped_sql) > 0 and time.monotonic() - w0 < args.finish_limit:
                    time.sleep(2)
                print("every record typed %.1f s after start" % (time.monotonic() - t_start))
                time.sleep(70)  # a scan cycle after the last change, so the rest is steady
                s0, p0, a0 = cpu_ticks(service.pid), cluster_ticks(), time.monotonic()
                time.sleep(args.rest_seconds)
                s1, p1, a1 = cpu_ticks(service.pid), cluster_ticks(), time.monotonic()
                minutes = (a1 - a0) / 60.0
                svc = (s1 - s0) / CLK_TCK / minutes
                pg = (p1 - p0) / CLK_TCK / minutes
                print("at rest over %.0f s: service (with its fdfind) %.3f CPU-s/min, PostgreSQL %.3f CPU-s/min, "
                      "together %.3f" % (a1 - a0, svc, pg, svc + pg))
                print("service resident memory at rest: %.1f MB"
                      % (vm_kib(service.pid, "VmRSS") / 1024.0))
                print("load: %s" % open("/proc/loadavg").read().strip(), flush=True)
        print("service peak resident memory: %.1f MB" % (vm_hwm_kib(service.pid) / 1024.0))
    finally:
        service.send_signal(signal.SIGTERM)
        try:
            service.wait(10)
        except subprocess.TimeoutExpired:
            service.kill()
            service.wait()
        for pid in reversed(helper_pids):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        time.sleep(1)
        psql("postgres", "DROP DATABASE IF EXISTS %s WITH (FORCE)" % db)
        if args.cleanup:
            shutil.rmtree(base, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
