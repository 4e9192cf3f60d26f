# Sourced by tests/scripts/services.sh: starts a private MariaDB server for the database tests.
#
# Its data folder lives under $QV_TEST_RUNTIME; it listens on a free loopback port and on its
# own socket, with names that ignore letter case (--lower-case-table-names=1), and is stopped by
# its pid. The tests connect over TCP as a user made here with a throw-away password; they create
# and drop their own databases.
#
# Exports QV_MARIADB_HOST, QV_MARIADB_PORT, QV_MARIADB_USER, QV_MARIADB_PASSWORD and
# QV_MARIADB_SOCKET when the server answers.

qv_mariadb_free_port() {
    /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()'
}

qv_mariadb_start() {
    qv_service_expect mariadb
    local mariadbd installdb client
    mariadbd="$(command -v mariadbd || true)"
    [ -n "$mariadbd" ] || mariadbd="$(command -v /usr/sbin/mariadbd || true)"
    installdb="$(command -v mariadb-install-db || true)"
    client="$(command -v mariadb || true)"
    if [ -z "$mariadbd" ] || [ -z "$installdb" ] || [ -z "$client" ]; then
        qv_service_failed mariadb "mariadbd, mariadb-install-db or mariadb is missing"
        return 0
    fi
    local base="${QV_TEST_RUNTIME:?QV_TEST_RUNTIME not set}/mariadb"
    local data="$base/data" socket="$base/mysqld.sock" log="$base/error.log"
    mkdir -p "$base"
    local me
    me="$(id -un)"
    if ! "$installdb" --no-defaults --datadir="$data" --user="$me" \
        --auth-root-authentication-method=normal --skip-test-db \
        --lower-case-table-names=1 >"$base/install.log" 2>&1; then
        qv_service_failed mariadb "mariadb-install-db failed" "$base/install.log"
        return 0
    fi

    # Another suite may take the port between our probe and the server's bind: try again then.
    local attempt port pid ok=0
    for attempt in 1 2 3 4 5; do
        port="$(qv_mariadb_free_port)"
        rm -f "$socket"
        "$mariadbd" --no-defaults --datadir="$data" --user="$me" --socket="$socket" \
            --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
            --lower-case-table-names=1 --pid-file="$base/mariadbd.pid" --log-error="$log" \
            --innodb-buffer-pool-size=32M --innodb-log-file-size=16M \
            --innodb-use-native-aio=0 --max-connections=200 \
            --character-set-server=utf8mb4 </dev/null >"$base/stdout.log" 2>&1 &
        pid=$!
        for _ in $(seq 300); do
            kill -0 "$pid" 2>/dev/null || break
            if "$client" --no-defaults --socket="$socket" -uroot -e 'SELECT 1' >/dev/null 2>&1; then
                ok=1
                break
            fi
            sleep 0.1
        done
        if [ "$ok" = 1 ]; then
            qv_service_remember_pid "$pid"
            break
        fi
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        grep -q -i 'in use' "$log" 2>/dev/null || break
    done
    if [ "$ok" != 1 ]; then
        qv_service_failed mariadb "the server did not answer" "$log" "$base/stdout.log"
        return 0
    fi

    local user=qvtest password
    password="qv$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
    if ! "$client" --no-defaults --socket="$socket" -uroot >"$base/setup.log" 2>&1 <<SQL; then
CREATE USER '$user'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER '$user'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO '$user'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO '$user'@'localhost' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
        qv_service_failed mariadb "the test user could not be made" "$base/setup.log"
        return 0
    fi
    export QV_MARIADB_HOST=127.0.0.1
    export QV_MARIADB_PORT="$port"
    export QV_MARIADB_USER="$user"
    export QV_MARIADB_PASSWORD="$password"
    export QV_MARIADB_SOCKET="$socket"
    echo "mariadb server: 127.0.0.1:$port"
}

qv_mariadb_start
