#!/bin/sh
# make-fixture.sh DIR [VARIANT...]  ->  DIR/base (the mail server's base directory) and DIR/outside
#
# Variants: loop (".sub" links back up the tree), syntax (a router line the grammar
# refuses), qualifier (DomainQualifier in force), epoch (Router.data dated 0),
# two-claims (a domain alias listed by two domains), no-settings (no Router.settings),
# updates (a Directory/Main.updates file).
set -eu
T=$1; shift
B=$T/base
mkdir -p "$B" "$T/outside/evil.macnt"
: > "$T/outside/evil.macnt/INBOX.mbox"
cd "$B"
mkdir -p Settings Directory \
  Accounts/Settings Accounts/LISTS \
  Accounts/bob.macnt/Projects.folder/Alpha.mdir Accounts/dave.mdir \
  Accounts/grp.sub/erin.macnt/INBOX.mdir Accounts/grp.sub/deep.sub \
  Domains/Sales.Example.com/Settings Domains/Sales.Example.com/LISTS \
  Domains/Sales.Example.com/ann.macnt \
  Domains/other.example.org/Settings Domains/empty.example.net \
  DirectoryDomains/dir.example.com/zoe.macnt
for f in Accounts/bob.macnt/INBOX.mbox Accounts/bob.macnt/Sent.mbox \
         Accounts/bob.macnt/Projects.folder/Beta.mbox Accounts/carol.mbox \
         Accounts/grp.sub/deep.sub/frank.mbox Accounts/LISTS/team.list \
         Domains/Sales.Example.com/LISTS/my-team.list \
         Domains/Sales.Example.com/ann.macnt/INBOX.mbox \
         DirectoryDomains/dir.example.com/zoe.macnt/INBOX.mbox \
         Domains/notadir.example.net; do : > "$f"; done

cat > Settings/Main.settings <<'EOF'
{
  DomainName = Example.COM;
}
EOF
cat > Settings/Router.settings <<'EOF'
{
  ExtendNonQualifiedDomains = No;
  DomainQualifier = lan.example.com;
  GlobalAliases = {
    abuse = postmaster;
    hostmaster = "admin@example.com";
  };
}
EOF
# router table; the last line has no line end
printf '%s\n' \
  '; router table fixture' \
  '' \
  '<postmaster> = admin' \
  '<admin>      = bob        ; trailing comment' \
  'Relay:<sales> = ann%sales.example.com' \
  '<Boss> = Bob@Example.COM' \
  '<*@old.example.com> = *@example.com' \
  '<*-owner> = *-request' \
  '<fax> = fax@fax-gw.smtp' \
  '<print> = "lpr -Pdesk"@print.pipe' \
  '<ping> = pong' \
  '<pong> = ping' \
  '<bad> = x*y' \
  '<nowhere> =' \
  'old-domain.com = example.com' \
  '*.hosts.example.com = *.example.net' \
  'mail.* = *.example.net' \
  'legacy.example.com =' > Settings/Router.data
printf '%s' '<last> = final@example.net' >> Settings/Router.data

cat > Accounts/Settings/domainAliases.data <<'EOF'
( EX.example.com, Example.org )
EOF
cat > Accounts/Settings/aliases.data <<'EOF'
{ bob = (bobby, "Robert"); carol = cc; }
EOF
cat > Accounts/Settings/domain.settings <<'EOF'
{ IPAddresses = (192.0.2.1); IPMode = Explicit; }
EOF
cat > Accounts/Settings/forwarders.data <<'EOF'
{ fwd = "someone@elsewhere.net"; gone = ""; }
EOF
cat > Accounts/Settings/groups.data <<'EOF'
{ Staff = { RealName = "All staff"; }; nobody = {}; }
EOF
cat > Domains/Sales.Example.com/Settings/domainAliases.data <<'EOF'
( SHOP.Example.NET )
EOF
cat > Domains/Sales.Example.com/Settings/aliases.data <<'EOF'
{ ann = (annie, "A.Smith"); }
EOF
cat > Domains/Sales.Example.com/Settings/domain.settings <<'EOF'
{ IPAddresses = (192.0.2.10, 192.0.2.11); IPMode = Explicit; }
EOF
cat > Domains/other.example.org/Settings/domain.settings <<'EOF'
{ IPAddresses = (192.0.2.10, 192.0.2.20); IPMode = "All Available"; }
EOF
# TAB-separated directory records; the third line is malformed on purpose
printf '1="uid=zoe,cn=dir.example.com"\tmailAlias:101="zed"\n' >  Directory/Main.data
printf '1="uid=bob,cn=example.com"\tx:101="Bobcat"\n'          >> Directory/Main.data
printf 'broken\t:101=\t1=\n'                                    >> Directory/Main.data

for variant in "$@"; do
  case $variant in
    loop)
      # Two links back up the tree: a walk that follows them blindly never ends.
      ln -s . Accounts/grp.sub/loop.sub
      ln -s .. Accounts/grp.sub/deep.sub/up.sub ;;
    syntax)
      # Two words before "=" after the fourth entry: the lines before it stay.
      sed -i 's/^<admin> .*/&\nrelay bad = x/' Settings/Router.data ;;
    qualifier)
      sed -i 's/ExtendNonQualifiedDomains = No;/ExtendNonQualifiedDomains = YES;/' Settings/Router.settings ;;
    epoch)
      touch -d @0 Settings/Router.data ;;
    two-claims)
      printf '( shop.example.net, Other.Example.NET )\n' > Domains/other.example.org/Settings/domainAliases.data ;;
    no-settings)
      rm Settings/Router.settings ;;
    updates)
      printf '1="uid=ann,cn=Sales.Example.com"\tmailAlias:101="Anne"\n' > Directory/Main.updates ;;
    *)
      echo "make-fixture.sh: unknown variant $variant" >&2; exit 2 ;;
  esac
done
