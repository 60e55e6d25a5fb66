// Hand-made usbmon captures, written with libpcap as a usbmon capture on real hardware holds them:
// for the tests that read captures back with tshark and the swarmlink dissector.
#ifndef SWARMLINK_TESTS_USBMON_CAPTURE_H
#define SWARMLINK_TESTS_USBMON_CAPTURE_H

#include <pcap/pcap.h>
#include <pcap/usb.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace swarmlink::test {

// Writes usbmon records to a capture file.
class CaptureWriter {
 public:
  explicit CaptureWriter(const std::filesystem::path &path)
      : pcap_(pcap_open_dead(DLT_USB_LINUX_MMAPPED, 65535)), dumper_(pcap_dump_open(pcap_, path.c_str())) {
    if (dumper_ == nullptr) throw std::runtime_error(pcap_geterr(pcap_));
  }
  ~CaptureWriter() {
    pcap_dump_close(dumper_);
    pcap_close(pcap_);
  }
  CaptureWriter(const CaptureWriter &) = delete;
  CaptureWriter &operator=(const CaptureWriter &) = delete;

  // The device descriptor of 1915:0101 read by the host, as at enumeration.
  void deviceDescriptor(std::uint8_t device) {
    const std::vector<std::uint8_t> descriptor = {18,   1,    0,    2, 0, 0, 0, 64, 0x15,
                                                  0x19, 0x01, 0x01, 0, 1, 1, 2, 0,  1};
    pcap_usb_header_mmapped h = header('S', URB_CONTROL, 0x80, device, 18);
    h.setup_flag = 0;
    h.data_flag = '<';
    h.s.setup = {0x80, 6, 0x0100, 0, 18}; // GET_DESCRIPTOR, device
    write(h, {});
    h = header('C', URB_CONTROL, 0x80, device, 18);
    h.id = --urb_; // the completion of the same request: the response Wireshark reads the identity from
    write(h, descriptor);
  }
  // A bulk transfer's record that carries its data: an OUT submission or an IN completion.
  void bulk(std::uint8_t device, std::uint8_t endpoint, const std::vector<std::uint8_t> &data) {
    write(header((endpoint & 0x80) != 0 ? 'C' : 'S', URB_BULK, endpoint, device,
                 static_cast<std::uint32_t>(data.size())),
          data);
  }

 private:
  pcap_usb_header_mmapped header(char type, std::uint8_t transfer, std::uint8_t endpoint, std::uint8_t device,
                                 std::uint32_t length) {
    pcap_usb_header_mmapped h{};
    h.id = ++urb_;
    ++stamp_;
    h.event_type = static_cast<std::uint8_t>(type);
    h.transfer_type = transfer;
    h.endpoint_number = endpoint;
    h.device_address = device;
    h.bus_id = 1;
    h.setup_flag = '-';
    h.ts_sec = 1700000000;
    h.ts_usec = static_cast<std::int32_t>(stamp_ * 100);
    h.status = type == 'S' ? -115 : 0;
    h.xfer_flags = (endpoint & 0x80) != 0 ? 0x200 : 0; // the kernel's URB_DIR_IN
    h.urb_len = length;
    return h;
  }
  void write(pcap_usb_header_mmapped h, const std::vector<std::uint8_t> &data) {
    h.data_len = static_cast<std::uint32_t>(data.size());
    std::vector<std::uint8_t> bytes(sizeof h);
    std::memcpy(bytes.data(), &h, sizeof h);
    bytes.insert(bytes.end(), data.begin(), data.end());
    pcap_pkthdr packet{};
    packet.ts.tv_sec = static_cast<time_t>(h.ts_sec);
    packet.ts.tv_usec = h.ts_usec;
    packet.caplen = packet.len = static_cast<bpf_u_int32>(bytes.size());
    pcap_dump(reinterpret_cast<u_char *>(dumper_), &packet, bytes.data());
  }

  pcap_t *pcap_;
  pcap_dumper_t *dumper_;
  std::uint64_t urb_ = 0;
  std::uint64_t stamp_ = 0;
};

} // namespace swarmlink::test

#endif // SWARMLINK_TESTS_USBMON_CAPTURE_H
