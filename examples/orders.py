"""A small order-processing program to try Vexa on: classes, recursion,
a generator, a closure and an exception that is caught."""

from dataclasses import dataclass


@dataclass
class Item:
    name: str
    price: float
    quantity: int


class Order:
    def __init__(self, customer, items):
        self.customer = customer
        self.items = items

    def total(self):
        return sum(item.price * item.quantity for item in self.items)


def discount_for(total):
    if total > 100:
        return 0.1
    return 0.0


def parse_quantity(text):
    return int(text)


def read_items(lines):
    for line in lines:
        name, price, quantity = line.split(",")
        try:
            yield Item(name, float(price), parse_quantity(quantity))
        except ValueError:
            print(f"skipping {name}: bad quantity {quantity!r}")


def fib(n):
    return n if n < 2 else fib(n - 1) + fib(n - 2)


def make_tax(rate):
    def tax(amount):
        return round(amount * rate, 2)

    return tax


def main():
    lines = ["apple,0.5,12", "pear,0.75,x", "melon,3.0,4", "coffee,25.0,4"]
    order = Order("ada", list(read_items(lines)))
    total = order.total()
    tax = make_tax(0.2)
    due = total * (1 - discount_for(total)) + tax(total)
    print(f"{order.customer} owes {due:.2f} for {len(order.items)} items; lucky number {fib(7)}")


if __name__ == "__main__":
    main()
