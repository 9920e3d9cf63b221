// AHCI driver: port discovery, port set-up and single-sector DMA commands.
#include "hal/ahci.hpp"

#include "kest/bytes.hpp"

namespace hal::ahci {

namespace {

void zero(u8* p, u32 n) {
    for (u32 i = 0; i < n; ++i) p[i] = 0;
}

// Stops a port's command engine: ST off, then wait for CR to drop.
void stop_engine(Regs& regs, u32 port) {
    // Clearing only ST keeps FRE set, so FIS reception and the base addresses from setup_port stay
    // in force across a restart.
    const u32 pb = pbase(port);
    regs.w(pb + reg::CMD, regs.r(pb + reg::CMD) & ~CMD_ST);
    for (u32 i = 0; i < SETUP_WAIT_READS; ++i)
        if ((regs.r(pb + reg::CMD) & CMD_CR) == 0) break;
}

}  // namespace

// The 32-bit sector is split around the device byte: sector 0x12345678 gives fis[4] = 0x78, fis[5]
// = 0x56, fis[6] = 0x34 and fis[8] = 0x12. LBA bits 32-47 stay zero from the initial clear.
void build_fis(u8 fis[20], u32 sector, u16 count, bool write) {
    zero(fis, 20);
    fis[0] = FIS_H2D;
    fis[1] = FIS_COMMAND;
    fis[2] = write ? ATA_WRITE_DMA_EXT : ATA_READ_DMA_EXT;
    fis[4] = static_cast<u8>(sector);
    fis[5] = static_cast<u8>(sector >> 8);
    fis[6] = static_cast<u8>(sector >> 16);
    fis[7] = DEVICE_LBA;
    fis[8] = static_cast<u8>(sector >> 24);
    fis[12] = static_cast<u8>(count);
    fis[13] = static_cast<u8>(count >> 8);
}

void setup_port(Regs& regs, const Area& a, u32 port) {
    const u32 pb = pbase(port);
    // CLB and FB may change only while the port is idle, so both engines are told to stop and FR
    // and CR are polled before the memory is cleared and the addresses are written.
    regs.w(pb + reg::CMD, regs.r(pb + reg::CMD) & ~(CMD_ST | CMD_FRE));
    for (u32 i = 0; i < SETUP_WAIT_READS; ++i)
        if ((regs.r(pb + reg::CMD) & (CMD_FR | CMD_CR)) == 0) break;
    zero(a.virt + area::CMD_LIST, area::CMD_LIST_BYTES);
    zero(a.virt + area::RX_FIS, area::RX_FIS_BYTES);
    zero(a.virt + area::CMD_TABLE, area::CMD_TABLE_BYTES);
    const u64 clb = a.phys + area::CMD_LIST, fb = a.phys + area::RX_FIS;
    regs.w(pb + reg::CLB, static_cast<u32>(clb));
    regs.w(pb + reg::CLBU, static_cast<u32>(clb >> 32));
    regs.w(pb + reg::FB, static_cast<u32>(fb));
    regs.w(pb + reg::FBU, static_cast<u32>(fb >> 32));
    // FIS reception has to be enabled before ST, because the command engine relies on it for the
    // drive's replies.
    regs.w(pb + reg::CMD, regs.r(pb + reg::CMD) | CMD_FRE);
    regs.w(pb + reg::CMD, regs.r(pb + reg::CMD) | CMD_ST);
}

void restart_port(Regs& regs, u32 port) {
    const u32 pb = pbase(port);
    stop_engine(regs, port);
    // SERR and IS bits clear when written as 1, so all ones wipes every recorded error before the
    // engine starts again.
    regs.w(pb + reg::SERR, CLEAR_ALL);
    regs.w(pb + reg::IS, CLEAR_ALL);
    regs.w(pb + reg::CMD, regs.r(pb + reg::CMD) | CMD_ST);
}

bool issue(Regs& regs, const Area& a, u32 port, u32 sector, u16 count, bool write) {
    const u32 pb = pbase(port);
    // A task-file error left over from an earlier command would end the completion poll below at
    // once.
    regs.w(pb + reg::IS, CLEAR_ALL);
    regs.w(pb + reg::SERR, CLEAR_ALL);

    u8* hdr = a.virt + area::CMD_LIST;
    const u64 table = a.phys + area::CMD_TABLE;
    kest::store_le32(hdr + 0, header_word0(write));
    kest::store_le32(hdr + 4, 0);
    kest::store_le32(hdr + 8, static_cast<u32>(table));
    kest::store_le32(hdr + 12, static_cast<u32>(table >> 32));

    u8* t = a.virt + area::CMD_TABLE;
    // Clears just the 128 bytes in front of the PRDT; the one descriptor there is rewritten in
    // full below.
    zero(t, area::CFIS_CLEAR);
    build_fis(t, sector, count, write);

    u8* prd = a.virt + area::PRDT;
    const u64 buf = a.phys + area::SECTOR;
    kest::store_le32(prd + 0, static_cast<u32>(buf));
    kest::store_le32(prd + 4, static_cast<u32>(buf >> 32));
    kest::store_le32(prd + 8, 0);
    // The byte count is stored less one: one sector gives 511. The area holds 512 data bytes, so
    // count must be 1.
    kest::store_le32(prd + 12, static_cast<u32>(count) * 512 - 1);  // interrupt bit clear

    for (u32 i = 0; i < SETUP_WAIT_READS; ++i)
        if ((regs.r(pb + reg::TFD) & (TFD_BSY | TFD_DRQ)) == 0) break;
    regs.w(pb + reg::CI, 1);

    bool done = false;
    for (u32 i = 0; i < COMMAND_POLLS; ++i) {
        // The controller clears the slot's CI bit on completion. After a task-file error the bit
        // can stay set, so IS is checked too rather than using up every poll.
        if ((regs.r(pb + reg::CI) & 1) == 0) {
            done = true;
            break;
        }
        if (regs.r(pb + reg::IS) & IS_TFES) break;
    }
    // A port that saw an error or a hung command stops taking commands until
    // its engine is restarted; without this every later command would fail.
    if (!done || (regs.r(pb + reg::TFD) & TFD_ERR)) {
        restart_port(regs, port);
        return false;
    }
    return true;
}

std::optional<Ctl> init_at(Regs& regs, Area a) {
    // AHCI mode has to be on before the other controller registers are used.
    regs.w(reg::GHC, regs.r(reg::GHC) | GHC_AE);
    const u32 pi = regs.r(reg::PI);
    for (u32 port = 0; port < MAX_PORTS; ++port) {
        if ((pi & (1u << port)) == 0) continue;
        const u32 pb = pbase(port);
        if ((regs.r(pb + reg::SSTS) & SSTS_DET_MASK) != DET_PRESENT) continue;
        if (regs.r(pb + reg::SIG) != SIG_ATA) continue;
        setup_port(regs, a, port);
        return Ctl{&regs, a, port};
    }
    return std::nullopt;
}

bool read_on(const Ctl& c, u32 sector, u8 buf[512]) {
    if (!issue(*c.regs, c.area, c.port, sector, 1, false)) return false;
    // Copied only after success, so a failed read leaves buf as it was.
    const u8* src = c.area.virt + area::SECTOR;
    for (u32 i = 0; i < 512; ++i) buf[i] = src[i];
    return true;
}

bool write_on(const Ctl& c, u32 sector, const u8 buf[512]) {
    // The data must be in the DMA area before issue starts the command. Reads and writes share
    // this one buffer, so commands must not overlap.
    u8* dst = c.area.virt + area::SECTOR;
    for (u32 i = 0; i < 512; ++i) dst[i] = buf[i];
    return issue(*c.regs, c.area, c.port, sector, 1, true);
}

}  // namespace hal::ahci
