// Stops every output stream of an Intel HD Audio controller behind its driver's back, as a
// stalled device would: clears the RUN bit of each output stream descriptor.
//   stop_hda_streams /sys/bus/pci/devices/<device>/resource0
// The controller's registers: GCAP (offset 0) counts input and output streams; the stream
// descriptors follow from offset 0x80, 0x20 bytes each, input ones first, and bit 1 of a
// descriptor's control register is RUN. The kernel lets the registers of a device that its
// driver holds be mapped only when booted with iomem=relaxed.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s RESOURCE0\n", argv[0]);
        return 2;
    }
    const int file = open(argv[1], O_RDWR | O_SYNC);
    if (file < 0) {
        std::perror(argv[1]);
        return 1;
    }
    constexpr size_t kRegisterBytes = 0x4000;
    void* mapped = mmap(nullptr, kRegisterBytes, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    if (mapped == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    auto* registers = static_cast<volatile std::uint8_t*>(mapped);
    // qemu's controller answers byte reads with 0: registers are read and written whole.
    const unsigned capabilities = *reinterpret_cast<volatile std::uint16_t*>(registers);
    const unsigned inputs = (capabilities >> 8) & 15;
    const unsigned outputs = (capabilities >> 12) & 15;
    for (unsigned stream = 0; stream < outputs; ++stream) {
        auto* control = reinterpret_cast<volatile std::uint32_t*>(registers + 0x80 + 0x20 * (inputs + stream));
        *control = *control & ~2u;
    }
    munmap(mapped, kRegisterBytes);
    close(file);
    return 0;
}
