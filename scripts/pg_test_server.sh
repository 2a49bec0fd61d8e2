#!/usr/bin/env bash
# A throw-away PostgreSQL server for the decision log's tests: a cluster in a temporary
# folder, run as the postgres user, listening only on a Unix socket in that folder.
#
#   eval "$(scripts/pg_test_server.sh start)"   installs Debian's postgresql when missing,
#                                                starts a cluster, prints the exports
#                                                (RM_TEST_POSTGRESQL, RM_TEST_PG_DIR)
#   scripts/pg_test_server.sh stop DIR           stops that cluster and removes its folder
#
# Everything but the export lines goes to stderr, so the eval sees only those.
set -euo pipefail

find_bin() {
    local d
    for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
        [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ] && { echo "$d"; return 0; }
    done
    return 1
}

start() {
    local bin dir port
    if ! bin=$(find_bin); then
        echo "pg_test_server: installing Debian's postgresql" >&2
        if [ "$(id -u)" -ne 0 ]; then
            echo "pg_test_server: PostgreSQL is not installed and this is not root" >&2
            exit 1
        fi
        export DEBIAN_FRONTEND=noninteractive
        { apt-get update && apt-get install -y --no-install-recommends postgresql; } >&2
        bin=$(find_bin) || { echo "pg_test_server: no initdb after installing postgresql" >&2; exit 1; }
    fi
    dir=$(mktemp -d /tmp/rm-pg.XXXXXX)
    chmod 755 "$dir"
    as_pg=()
    if [ "$(id -u)" -eq 0 ]; then
        chown postgres: "$dir"
        as_pg=(runuser -u postgres --)
    fi
    "${as_pg[@]}" "$bin/initdb" -D "$dir/data" -U postgres -A trust --no-sync -E UTF8 >"$dir/initdb.log" 2>&1 \
        || { cat "$dir/initdb.log" >&2; rm -rf "$dir"; exit 1; }
    # A free port number names the socket file; nothing listens on TCP.
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    "${as_pg[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-p $port -k $dir -c listen_addresses='' -c fsync=off -c full_page_writes=off" start >&2 \
        || { cat "$dir/server.log" >&2; rm -rf "$dir"; exit 1; }
    echo "export RM_TEST_POSTGRESQL='postgresql://postgres@/postgres?host=$dir&port=$port'"
    echo "export RM_TEST_PG_DIR='$dir'"
}

stop() {
    local dir=${1:?stop needs the folder start printed}
    local bin
    bin=$(find_bin) || exit 0
    as_pg=()
    [ "$(id -u)" -eq 0 ] && as_pg=(runuser -u postgres --)
    if [ -d "$dir/data" ]; then
        "${as_pg[@]}" "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >&2 || true
    fi
    case "$dir" in /tmp/rm-pg.*) rm -rf "$dir" ;; esac
}

case "${1:-}" in
    start) start ;;
    stop) stop "${2:-}" ;;
    *)
        echo "usage: $0 start | stop DIR" >&2
        exit 2
        ;;
esac
