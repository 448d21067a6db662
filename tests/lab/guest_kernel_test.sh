# Lab scenario: the guest has what the daemons need: the modules, the named
# serial port, vsock, busybox modprobe, and the IPVS table through ipvsadm.
set -e
for m in ip_vs ip_vs_rr ip_vs_wrr ip_vs_sh dummy veth vsock vsock_loopback virtio_console; do
  grep -q "^$m " /proc/modules || { echo "module $m missing"; exit 1; }
done
port=
for p in /sys/class/virtio-ports/*; do
  [ "$(cat "$p/name")" = kubeproxy.agent.channel.20 ] && port=/dev/$(basename "$p")
done
test -c "$port" || { echo "serial port kubeproxy.agent.channel.20 missing"; exit 1; }
test -c /dev/vsock
modprobe -va ip_vs
if ip link show dummy0 >/dev/null 2>&1; then echo "dummy0 exists at boot"; exit 1; fi
ip link add dummy0 type dummy
ip link del dummy0
ipvsadm -C
ipvsadm -A -t 10.0.0.1:80 -s rr
ipvsadm -a -t 10.0.0.1:80 -r 10.1.0.1:80 -m -w 70000
ipvsadm -Ln | grep -q '10.1.0.1:80 *Masq *70000' || { ipvsadm -Ln; exit 1; }
ipvsadm -C
echo "guest ok"
