import XCTest
@testable import Tally

final class TallyXCTests: XCTestCase {
    func testEmptyIsZero() {
        XCTAssertEqual(tally([]), 0)
    }

    func testAddsEveryValue() {
        XCTAssertEqual(tally([1, 2, 3]), 6)
    }
}
