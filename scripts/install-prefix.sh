# Sourced by run.sh and uninstall.sh: where the program is installed when PREFIX is not given.
# A normal user gets ~/.local. Root gets its own home's .local from the password database, never $HOME, which
# sudo may have left pointing at the calling user's home.
kr_default_prefix() {
  if ((EUID == 0)); then
    echo "$(getent passwd root | cut -d: -f6)/.local"
  else
    echo "$HOME/.local"
  fi
}
