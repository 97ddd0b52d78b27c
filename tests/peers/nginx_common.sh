# What nginx.sh and tlsfront.sh share: their --tls pairs, the state
# directory's TLS files and temporary directories, and how nginx starts in
# it. Sourced after lib.sh.

NGINX_USER=exitwatch-nginx
NGINX_TIMEOUT_MS=10000

nginx_require() {
  command -v nginx >/dev/null || peers_die "nginx is not installed (apt-get install --no-install-recommends nginx)"
}

# nginx_add_tls CERT KEY: checks one --tls pair and keeps it in TLS_FILES.
nginx_add_tls() {
  [ $# -ge 2 ] || peers_die "--tls needs a certificate and a key file"
  [ -r "$1" ] || peers_die "cannot read the certificate $1"
  [ -r "$2" ] || peers_die "cannot read the key $2"
  TLS_FILES+=("$1" "$2")
}

# nginx_copy_tls_files DIR: the TLS_FILES as DIR/tls/I.crt and DIR/tls/I.key
# (I counting from 1), readable by nginx's user only.
nginx_copy_tls_files() {
  local dir=$1 i=0 n
  mkdir -p "$dir/tls"
  for ((n = 0; n < ${#TLS_FILES[@]}; n += 2)); do
    i=$((i + 1))
    install -m 0600 -o "$NGINX_USER" "${TLS_FILES[n]}" "$dir/tls/$i.crt"
    install -m 0600 -o "$NGINX_USER" "${TLS_FILES[n + 1]}" "$dir/tls/$i.key"
  done
  chown "$NGINX_USER:" "$dir/tls"
}

# nginx_temp_paths DIR: the http block's lines for its temporary
# directories, all in DIR/tmp (which nginx's user must own).
nginx_temp_paths() {
  cat <<EOF
  client_body_temp_path $1/tmp/body;
  proxy_temp_path $1/tmp/proxy;
  fastcgi_temp_path $1/tmp/fastcgi;
  uwsgi_temp_path $1/tmp/uwsgi;
  scgi_temp_path $1/tmp/scgi;
EOF
}

# nginx_spawn DIR: nginx as its own user on DIR/nginx.conf, in the
# background (peers_spawn writes DIR/pid).
nginx_spawn() {
  local dir=$1
  # -e: the compiled-in error log under /var/log is not ours to write.
  peers_spawn "$dir" env -i PATH="$PATH" HOME="$dir" \
    setpriv --reuid="$NGINX_USER" --regid="$(id -g "$NGINX_USER")" --clear-groups --no-new-privs -- \
    nginx -p "$dir" -e "$dir/error.log" -c "$dir/nginx.conf"
}
