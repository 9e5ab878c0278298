#include "row-address-setter.h"

#include "gpio.h"

namespace rgb_matrix {
namespace internal {
namespace {

// Row number as a bit pattern on A to E.
class DirectRowAddressSetter : public RowAddressSetter {
 public:
  DirectRowAddressSetter(int double_rows, const HardwareMapping &h)
      : row_mask_(0), row_lookup_(), last_row_(-1) {
    row_mask_ = h.a;
    if (double_rows > 2) row_mask_ |= h.b;
    if (double_rows > 4) row_mask_ |= h.c;
    if (double_rows > 8) row_mask_ |= h.d;
    if (double_rows > 16) row_mask_ |= h.e;
    for (int i = 0; i < double_rows; ++i) {
      gpio_bits_t row_address = (i & 0x01) ? h.a : 0;
      row_address |= (i & 0x02) ? h.b : 0;
      row_address |= (i & 0x04) ? h.c : 0;
      row_address |= (i & 0x08) ? h.d : 0;
      row_address |= (i & 0x10) ? h.e : 0;
      row_lookup_[i] = row_address;
    }
  }

  gpio_bits_t need_bits() const override { return row_mask_; }

  void SetRowAddress(GPIO *io, int row) override {
    if (row == last_row_) return;
    io->WriteMaskedBits(row_lookup_[row], row_mask_);
    last_row_ = row;
  }

 private:
  gpio_bits_t row_mask_;
  gpio_bits_t row_lookup_[kMaxAddressableDoubleRows];
  int last_row_;
};

// Shifts `double_rows` bits into a row shift register, the bit of the last
// row first: `row`'s bit is `row_bit_high`, all others the opposite. Data
// changes while the clock is low; the register takes it on the rising edge.
void ShiftInRow(GPIO *io, gpio_bits_t clock, gpio_bits_t data, int double_rows, int row,
                bool row_bit_high) {
  for (int step = 0; step < double_rows; ++step) {
    io->ClearBits(clock);
    const bool high = step == double_rows - 1 - row ? row_bit_high : !row_bit_high;
    if (high) {
      io->SetBits(data);
    } else {
      io->ClearBits(data);
    }
    io->SetBits(clock);
  }
}

// A shift register clocked by A with data on B; the row's step shifts in a 0.
class ShiftRegisterRowAddressSetter : public RowAddressSetter {
 public:
  ShiftRegisterRowAddressSetter(int double_rows, const HardwareMapping &h)
      : double_rows_(double_rows), row_mask_(h.a | h.b), clock_(h.a), data_(h.b), last_row_(-1) {}

  gpio_bits_t need_bits() const override { return row_mask_; }

  void SetRowAddress(GPIO *io, int row) override {
    if (row == last_row_) return;
    ShiftInRow(io, clock_, data_, double_rows_, row, false);
    // One more edge moves the pattern into the register's outputs.
    io->ClearBits(clock_);
    io->SetBits(clock_);
    last_row_ = row;
  }

 private:
  const int double_rows_;
  const gpio_bits_t row_mask_;
  const gpio_bits_t clock_;
  const gpio_bits_t data_;
  int last_row_;
};

// One of the four lines A to D low; only row mod 4 reaches the panel.
class DirectABCDLineRowAddressSetter : public RowAddressSetter {
 public:
  DirectABCDLineRowAddressSetter(int /* double_rows */, const HardwareMapping &h)
      : row_lines_{h.b | h.c | h.d, h.a | h.c | h.d, h.a | h.b | h.d, h.a | h.b | h.c},
        row_mask_(h.a | h.b | h.c | h.d),
        last_row_(-1) {}

  gpio_bits_t need_bits() const override { return row_mask_; }

  void SetRowAddress(GPIO *io, int row) override {
    if (row == last_row_) return;
    io->WriteMaskedBits(row_lines_[row % 4], row_mask_);
    last_row_ = row;
  }

 private:
  gpio_bits_t row_lines_[4];
  gpio_bits_t row_mask_;
  int last_row_;
};

// A shift register clocked by A with data on C; the row's step shifts in a 1.
// Unlike the other schemes it sends the pattern on every call, also for the
// row selected last.
class ABCShiftRegisterRowAddressSetter : public RowAddressSetter {
 public:
  ABCShiftRegisterRowAddressSetter(int double_rows, const HardwareMapping &h)
      : double_rows_(double_rows), row_mask_(h.a | h.c), clock_(h.a), data_(h.c), last_row_(-1) {}

  gpio_bits_t need_bits() const override { return row_mask_; }

  void SetRowAddress(GPIO *io, int row) override {
    ShiftInRow(io, clock_, data_, double_rows_, row, true);
    io->SetBits(clock_);
    io->ClearBits(clock_);
    last_row_ = row;
  }

 private:
  const int double_rows_;
  const gpio_bits_t row_mask_;
  const gpio_bits_t clock_;
  const gpio_bits_t data_;
  int last_row_;
};

// SM5266 row driver: row mod 8 as a one-hot byte shifted in through A (clock),
// B (data) and C (serial input enable); D and E carry bits 3 and 4 directly.
class SM5266RowAddressSetter : public RowAddressSetter {
 public:
  SM5266RowAddressSetter(int double_rows, const HardwareMapping &h)
      : row_mask_(h.a | h.b | h.c), last_row_(-1), bk_(h.c), din_(h.b), dck_(h.a), row_lookup_() {
    if (double_rows > 8) row_mask_ |= h.d;
    if (double_rows > 16) row_mask_ |= h.e;
    for (int i = 0; i < double_rows; ++i) {
      gpio_bits_t row_address = (i & 0x08) ? h.d : 0;
      row_address |= (i & 0x10) ? h.e : 0;
      row_lookup_[i] = row_address;
    }
  }

  gpio_bits_t need_bits() const override { return row_mask_; }

  void SetRowAddress(GPIO *io, int row) override {
    if (row == last_row_) return;
    io->SetBits(bk_);
    for (int r = 7; r >= 0; --r) {
      if (row % 8 == r) {
        io->SetBits(din_);
      } else {
        io->ClearBits(din_);
      }
      // Set twice: the driver needs a longer high phase of its clock.
      io->SetBits(dck_);
      io->SetBits(dck_);
      io->ClearBits(dck_);
    }
    io->ClearBits(bk_);
    last_row_ = row;
    io->WriteMaskedBits(row_lookup_[row], row_mask_);
  }

 private:
  gpio_bits_t row_mask_;
  int last_row_;
  const gpio_bits_t bk_;
  const gpio_bits_t din_;
  const gpio_bits_t dck_;
  gpio_bits_t row_lookup_[kMaxAddressableDoubleRows];
};

}  // namespace

RowAddressSetter *CreateRowAddressSetter(int row_address_type, int double_rows,
                                         const HardwareMapping &h) {
  switch (row_address_type) {
    case 0:
      if (double_rows > kMaxAddressableDoubleRows) return nullptr;
      return new DirectRowAddressSetter(double_rows, h);
    case 1:
      return new ShiftRegisterRowAddressSetter(double_rows, h);
    case 2:
      return new DirectABCDLineRowAddressSetter(double_rows, h);
    case 3:
      return new ABCShiftRegisterRowAddressSetter(double_rows, h);
    case 4:
      if (double_rows > kMaxAddressableDoubleRows) return nullptr;
      return new SM5266RowAddressSetter(double_rows, h);
    default:
      return nullptr;
  }
}

bool CanAddressRows(int row_address_type, int double_rows, const HardwareMapping &h) {
  switch (row_address_type) {
    case 0:
    case 4:
      return double_rows <= kMaxAddressableDoubleRows && (double_rows <= 16 || h.e != 0);
    case 1:
    case 2:
    case 3:
      return true;
    default:
      return false;
  }
}

}  // namespace internal
}  // namespace rgb_matrix
