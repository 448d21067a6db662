# Sourced by the build scripts (sh or bash): compiles every build tree through
# ccache when it is installed (scripts/setup.sh installs it), so that a
# second run on the same machine, from another clone in another folder too
# (CI after a session's own run), compiles only what changed.
#
#   . scripts/ccache.sh ROOT     sets ccache_args: cmake arguments, blank-separated,
#                                expanded unquoted (empty without ccache)
#
# The cache is ccache's own (~/.cache/ccache unless configured otherwise),
# shared by every clone of the same user. Paths under ROOT, the clone, are
# hashed relative to the compiler's working directory (base_dir), and the
# working directory itself is left out of the hash (hash_dir false), so two
# clones with the same sources share results. The build trees the scripts
# make are all inside the clone, so every path in a compile command (the
# sources, the build tree's generated headers) lies under ROOT. A hit
# taken from another clone keeps that clone's paths in its debug
# information; the logs print only file base names.
ccache_args=
if command -v ccache >/dev/null 2>&1; then
  CCACHE_BASEDIR=$1
  CCACHE_NOHASHDIR=1
  export CCACHE_BASEDIR CCACHE_NOHASHDIR
  ccache_args="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
fi
