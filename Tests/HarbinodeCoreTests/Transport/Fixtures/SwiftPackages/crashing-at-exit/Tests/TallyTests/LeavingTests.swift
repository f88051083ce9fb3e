import Foundation
import Testing
@testable import Tally

// Passes, and leaves a handler that writes through a bad pointer as the test process exits, after every result
// line: the process crashes on its way out, on purpose.
@Test func leavesAMessOnExit() {
    atexit { UnsafeMutablePointer<Int>(bitPattern: 8)!.pointee = 1 }
    #expect(tally([2, 2]) == 4)
}
