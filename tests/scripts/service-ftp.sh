# Sourced by tests/scripts/services.sh: the FTP servers of the upload tests, on free loopback
# ports.
#
# - Debian's vsftpd with a config of its own (QV_FTP_HOST, QV_FTP_PORT, QV_FTP_USER,
#   QV_FTP_PASS, QV_FTP_HOME: the folder that user logs in to, and QV_FTP_LOG: its log, with
#   every command the server received). vsftpd logs in local
#   users only, so when the tests run as root a throw-away user is created for it and removed
#   when the services stop; otherwise vsftpd is skipped and its tests say so.
# - A server that misbehaves on purpose (tests/ftp/ftp_fault_server.py, on pyftpdlib):
#   QV_FTPFAULT_PORT, QV_FTPFAULT_ROOT (one home per user there) and QV_FTPMUTE_PORT, a port
#   that accepts and never answers.

qv_free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

qv_wait_port() { # port pid
    local _
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        kill -0 "$2" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}

# Starts vsftpd for QV_FTP_USER on a free port, with its files under $1. Used by the tests and
# the upload benchmark. Sets QV_FTP_PORT and QV_FTP_PID; returns non-zero when it cannot run.
qv_start_vsftpd() {
    local dir="$1" port pid try
    local bin
    bin="$(command -v vsftpd || echo /usr/sbin/vsftpd)"
    [ -x "$bin" ] || { echo "vsftpd is not installed" >&2; return 1; }
    mkdir -p "$dir/empty"
    chmod 755 "$dir/empty"
    for try in 1 2 3; do
        port="$(qv_free_port)"
        cat >"$dir/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
chroot_local_user=NO
userlist_enable=YES
userlist_deny=NO
userlist_file=$dir/users
pasv_enable=YES
pasv_address=127.0.0.1
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
secure_chroot_dir=$dir/empty
pam_service_name=vsftpd
xferlog_enable=YES
vsftpd_log_file=$dir/vsftpd.log
log_ftp_protocol=YES
dual_log_enable=NO
idle_session_timeout=600
data_connection_timeout=600
max_clients=64
max_per_ip=64
CONF
        echo "$QV_FTP_USER" >"$dir/users"
        setsid "$bin" "$dir/vsftpd.conf" </dev/null >"$dir/stdout.log" 2>&1 &
        pid=$!
        if qv_wait_port "$port" "$pid"; then
            QV_FTP_PORT="$port"
            QV_FTP_PID="$pid"
            return 0
        fi
        kill "$pid" 2>/dev/null || true
    done
    return 1
}

# Creates the throw-away local user vsftpd logs in (root only). Sets QV_FTP_USER, QV_FTP_PASS
# and QV_FTP_HOME.
qv_create_ftp_user() { # home
    local home="$1" user pass try
    user="qvftp$$${RANDOM}"
    pass="qv$RANDOM$RANDOM"
    for try in 1 2 3 4 5; do
        useradd -M -d "$home" -s /bin/sh -c "Quorvane test FTP" "$user" 2>/dev/null && break
        sleep 0.5 # another run holds the user database's lock
    done
    id "$user" >/dev/null 2>&1 || return 1
    echo "$user:$pass" | chpasswd || { userdel "$user" 2>/dev/null; return 1; }
    mkdir -p "$home"
    chown "$user" "$home"
    QV_FTP_USER="$user"
    QV_FTP_PASS="$pass"
    QV_FTP_HOME="$home"
}

qv_remove_ftp_user() { # user listener-pid
    local p
    for p in $(ps -o pid= -u "$1" 2>/dev/null) $(ps -o pid= --ppid "$2" 2>/dev/null); do
        kill -9 "$p" 2>/dev/null || true
    done
    userdel -f "$1" 2>/dev/null || true
}

qv_start_ftp_services() {
    local dir="$QV_TEST_RUNTIME/ftp" fault="$QV_TEST_RUNTIME/ftp-fault" pid
    mkdir -p "$dir" "$fault/root"
    # The session of the test user must reach its home below the runtime folder.
    chmod o+x "$QV_TEST_RUNTIME"
    # Without root no throw-away user can log in: vsftpd is not expected then, and its tests
    # skip even in a run that counts on its services.
    [ "$(id -u)" -ne 0 ] || qv_service_expect vsftpd
    if [ "$(id -u)" -ne 0 ]; then
        echo "vsftpd: not root, so no throw-away user can log in; vsftpd tests will be skipped" >&2
    elif ! command -v vsftpd >/dev/null 2>&1 && [ ! -x /usr/sbin/vsftpd ]; then
        qv_service_failed vsftpd "vsftpd is not installed"
    elif ! qv_create_ftp_user "$dir/home"; then
        qv_service_failed vsftpd "could not create a test user"
    elif ! qv_start_vsftpd "$dir"; then
        qv_service_failed vsftpd "the server did not open its port" "$dir/stdout.log" \
            "$dir/vsftpd.log"
        qv_remove_ftp_user "$QV_FTP_USER" 0
    else
        qv_service_remember_pid "$QV_FTP_PID"
        qv_service_on_stop "qv_remove_ftp_user '$QV_FTP_USER' '$QV_FTP_PID'"
        QV_FTP_LOG="$dir/vsftpd.log"
        export QV_FTP_HOST=127.0.0.1 QV_FTP_PORT QV_FTP_USER QV_FTP_PASS QV_FTP_HOME QV_FTP_LOG
        echo "vsftpd: ftp://$QV_FTP_USER@127.0.0.1:$QV_FTP_PORT/ (home $QV_FTP_HOME)"
    fi

    rm -f "$fault/port" "$fault/mute-port"
    qv_service_expect ftp-fault
    /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/../ftp/ftp_fault_server.py" \
        --root "$fault/root" --port-file "$fault/port" --mute-port-file "$fault/mute-port" \
        </dev/null >"$fault/server.log" 2>&1 &
    pid=$!
    qv_service_remember_pid "$pid"
    for _ in $(seq 100); do
        [ -s "$fault/port" ] && [ -s "$fault/mute-port" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    if [ -s "$fault/port" ] && [ -s "$fault/mute-port" ]; then
        export QV_FTPFAULT_PORT QV_FTPMUTE_PORT QV_FTPFAULT_ROOT="$fault/root"
        QV_FTPFAULT_PORT="$(cat "$fault/port")"
        QV_FTPMUTE_PORT="$(cat "$fault/mute-port")"
        echo "fault FTP server: 127.0.0.1:$QV_FTPFAULT_PORT (mute: $QV_FTPMUTE_PORT)"
    else
        qv_service_failed ftp-fault "the fault FTP server did not open its ports" \
            "$fault/server.log"
    fi
}

qv_start_ftp_services
