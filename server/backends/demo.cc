/*
 * Fills a SQLite file with sample customers, orders and a per-customer totals view, using one SQL
 * script that a single table check guards.
 */
#include "server/backends/demo.h"

#include "server/backends/backend.h"

namespace kdx::server {

void CreateDemoDatabase(const std::string& path) {
  auto c = OpenSqlite(path);
  // Only customers is looked up, so a file with a table of that name is left untouched, whatever
  // else it holds.
  if (c->TableExists("customers")) return;
  // The view's inner join drops customers without orders: Ada totals 1 * 1500 + 500 * 0.02 = 1510,
  // Grace 2 * 35.5 = 71, and Alan has no row.
  c->Execute(R"sql(
    CREATE TABLE customers (
      id INTEGER PRIMARY KEY, name VARCHAR(60) NOT NULL, city VARCHAR(40),
      balance REAL, active BOOLEAN, notes TEXT, photo BLOB);
    CREATE TABLE orders (
      id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id),
      item VARCHAR(80), quantity INTEGER, price REAL, ordered_at TEXT);
    INSERT INTO customers (id, name, city, balance, active) VALUES
      (1, 'Ada Lovelace', 'London', 120.5, 1),
      (2, 'Alan Turing', 'Manchester', 0, 1),
      (3, 'Grace Hopper', 'New York', -15.25, 0);
    INSERT INTO orders (customer_id, item, quantity, price, ordered_at) VALUES
      (1, 'Difference engine', 1, 1500, '2024-03-01 10:00:00'),
      (1, 'Punched cards', 500, 0.02, '2024-03-02 11:30:00'),
      (3, 'Compiler manual', 2, 35.5, '2024-04-15 09:15:00');
    CREATE VIEW customer_totals AS
      SELECT c.name, SUM(o.quantity * o.price) AS total
      FROM customers c JOIN orders o ON o.customer_id = c.id GROUP BY c.name;
  )sql");
}

}  // namespace kdx::server
