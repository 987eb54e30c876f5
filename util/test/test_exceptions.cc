/*
 * Checks that raise formats its message and attaches a stack trace and the throwing file, and that
 * errors can be caught through their base classes.
 */
#include "VarnexUtil/Raise.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Varnex;

TEST(Exceptions, RaiseFormatsTheMessageAndCarriesTheTrace)
{
    try {
        raise<ValueError>("bad value %d in \"%s\"", 3, "key");
        FAIL() << "raise returned";
    }
    catch (const ValueError& err) {
        EXPECT_EQ(errmsg_of(err), "bad value 3 in \"key\"");
        // ASSERT leaves the test here on null, because strstr below must not be given a null
        // pointer.
        ASSERT_NE(err.what(), nullptr);
        EXPECT_NE(std::strstr(err.what(), "bad value 3 in \"key\""), nullptr);
        EXPECT_NE(boost::get_error_info<stack_traced_t>(err), nullptr);
        EXPECT_NE(boost::get_error_info<boost::throw_file>(err), nullptr);
    }
}

TEST(Exceptions, ClassesFormTheirHierarchy)
{
    // An IndexError is also a ValueError, so a handler for IndexError has to come before one for
    // ValueError.
    EXPECT_THROW(raise<IndexError>("i"), ValueError);
    EXPECT_THROW(raise<IndexError>("i"), Exception);
    EXPECT_THROW(raise<IOError>("f"), std::exception);
    EXPECT_THROW(raise<RuntimeError>("r"), boost::exception);
    EXPECT_THROW(VARNEX_THROW(FactoryException(), "fixed"), Exception);
}

TEST(Exceptions, WhatIsNeverNull)
{
    // Even an error thrown without any information gives printable text.
    const Exception bare;
    ASSERT_NE(bare.what(), nullptr);
    EXPECT_GT(std::strlen(bare.what()), 0u);
    EXPECT_EQ(errmsg_of(bare), "");
}
