// The session road's pure functions and the control-message table of the
// session page, run in node with the page's own scripts.
import assert from 'node:assert/strict';
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { test } from 'node:test';
import { carregar } from './paginas/sessao/carregar.mjs';

// Results cross from the page's context as plain values of this one.
const daPagina = carregar(['estrada_puras.js']).zavEstradaPuras;
const plano = (r) => (r === null || typeof r !== 'object' || typeof r.then === 'function' ? r : structuredClone(r));
const P = Object.fromEntries(Object.entries(daPagina).map(([k, v]) =>
  [k, typeof v === 'function' ? (...a) => plano(v(...a)) : v]));
const b64url = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
const IMP = 'ABCDEFGHIJKLMNOPQRST';
const zav = { v: 2, sessao: 's1', maquina: 'maq-1', modo: 'mexer', rele: 'wss://r/v1', agente_chave: 'QUJD',
  agente_imp: IMP, tec_disps: [{ imp: IMP, chave: 'QUJD' }] };
const dist = { v: 2, edicao: 'distribuivel', sessao: 's1', maquina: 'id-123456789', modo: 'ver', rele: 'wss://r/v1' };
const bilhete = (corpo) => b64url(corpo) + '.c2ln';

test('lerBilhete: v1, semChave, torto (com o motivo) e ok', () => {
  const casos = [
    [42, 'v1'], ['sem-ponto', 'v1'], ['a.b.c', 'v1'], [Buffer.from('nao json').toString('base64url') + '.x', 'v1'],
    [bilhete([1, 2]), 'v1'], [bilhete({ ...zav, v: 1 }), 'v1'],
    [bilhete({ ...zav, agente_chave: undefined, agente_imp: undefined }), 'semChave'],
    [bilhete({ ...zav, sessao: '' }), 'torto', 'sessao'],
    [bilhete({ ...zav, sessao: 'a\u0007b' }), 'torto', 'sessao'],
    [bilhete({ ...zav, sessao: 'x'.repeat(65) }), 'torto', 'sessao'],
    [bilhete({ ...zav, maquina: 'tem espaço' }), 'torto', 'maquina'],
    [bilhete({ ...zav, modo: 'tudo' }), 'torto', 'modo'],
    [bilhete({ ...zav, rele: 'x'.repeat(257) }), 'torto', 'rele'],
    [bilhete({ ...zav, agente_imp: 'abc' }), 'torto', 'agente_imp'],
    [bilhete({ ...zav, tec_disps: [] }), 'torto', 'tec_disps'],
    [bilhete({ ...zav, tec_disps: Array(9).fill({ imp: IMP, chave: 'QUJD' }) }), 'torto', 'tec_disps'],
    [bilhete({ ...zav, tec_disps: [{ imp: 'curto', chave: 'QUJD' }] }), 'torto', 'tec_disps'],
    [bilhete({ ...zav, stun_turn: [1] }), 'torto', 'stun_turn'],
    [bilhete({ ...zav, turn_senha: 5 }), 'torto', 'turn'],
    [bilhete({ ...dist, edicao: 'zav' }), 'torto', 'edicao'],
    [bilhete({ ...dist, maquina: 'id-12345678' }), 'torto', 'maquina'],
    [bilhete(zav), 'ok'], [bilhete(dist), 'ok'],
  ];
  for (const [token, tipo, motivo] of casos) {
    const r = P.lerBilhete(token);
    assert.equal(r.tipo, tipo, `${token}`);
    if (motivo) assert.equal(r.motivo, motivo, `${token}`);
  }
  assert.equal(P.lerBilhete(bilhete(dist)).dist, true);
  assert.equal(P.lerBilhete(bilhete(zav)).dist, false);
});

test('impressaoDoSdp: uma só impressão sha-256 de 32 bytes', () => {
  const par = (n) => Array.from({ length: n }, (_, i) => (i * 7 % 256).toString(16).padStart(2, '0')).join(':');
  const sdp = (...linhas) => ['v=0', ...linhas, 's=-'].join('\r\n');
  const boa = par(32);
  const casos = [
    [sdp('a=fingerprint:sha-256 ' + boa), 'sha-256 ' + boa.toUpperCase()],
    [sdp('A=FINGERPRINT:SHA-256 ' + boa, '  a=fingerprint:sha-256 ' + boa.toUpperCase() + '  '), 'sha-256 ' + boa.toUpperCase()],
    [sdp('a=fingerprint:sha-256 ' + boa, 'a=fingerprint:sha-256 ' + par(31) + ':ff'), null],
    [sdp('a=fingerprint:sha-1 ' + par(20)), null],
    [sdp('a=fingerprint:sha-256 ' + par(20)), null],
    [sdp('a=fingerprint:sha-256  ' + boa), null],
    [sdp(), null],
    [42, null],
  ];
  for (const [s, esperado] of casos) assert.equal(P.impressaoDoSdp(s), esperado, String(s));
});

test('compromissoDe e codigoDe6 batem com a fórmula, na ordem que for', async () => {
  const rT = new Uint8Array(32).fill(1), rA = new Uint8Array(32).fill(2);
  const a = 'sha-256 ' + Array(32).fill('AA').join(':'), b = 'sha-256 ' + Array(32).fill('BB').join(':');
  const h = (t) => createHash('sha256').update(t).digest();
  assert.equal(await P.compromissoDe(rT), h(Buffer.concat([Buffer.from('zav-sas-v2\n'), Buffer.from(rT)])).toString('base64'));
  const d = h(`zav-sas-v2\n${a}\n${b}\ns1\n${Buffer.from(rT).toString('base64')}\n${Buffer.from(rA).toString('base64')}`);
  const esperado = String((((d[0] << 16) | (d[1] << 8) | d[2]) >>> 4) % 1000000).padStart(6, '0');
  assert.equal(await P.codigoDe6(a, b, 's1', rT, rA), esperado);
  assert.equal(await P.codigoDe6(b, a, 's1', rT, rA), esperado);
  assert.notEqual(await P.codigoDe6(a, b, 's2', rT, rA), esperado);
  assert.equal(P.codigoEmGrupos('123456'), '123 456');
  assert.equal(P.codigoEmGrupos(''), '—');
});

test('impressaoCurta e conferirAssinatura (P-256, r||s)', async () => {
  const { publicKey, privateKey } = generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const spki = publicKey.export({ type: 'spki', format: 'der' });
  const imp = await P.impressaoCurta(spki);
  assert.match(imp, /^[A-Z2-7]{20}$/);
  const assin = sign('sha256', Buffer.from('zav-prova-v1\nx'), { key: privateKey, dsaEncoding: 'ieee-p1363' }).toString('base64');
  const chave = spki.toString('base64');
  assert.equal(await P.conferirAssinatura(chave, 'zav-prova-v1\nx', assin), true);
  assert.equal(await P.conferirAssinatura(chave, 'zav-prova-v1\ny', assin), false);
  assert.equal(await P.conferirAssinatura(chave, 'zav-prova-v1\nx', assin.slice(0, -4) + 'AAA='), false);
  assert.equal(await P.conferirAssinatura('não é base64', 'x', assin), false);
});

test('servidoresICE, nomeDaMaquina, corDaBolinha', () => {
  assert.deepEqual(P.servidoresICE(['stun:a:3478', 'turn:b', 'turns:c', 'http://d', 7], 'u', 's'),
    [{ urls: 'stun:a:3478' }, { urls: 'turn:b', username: 'u', credential: 's' }, { urls: 'turns:c', username: 'u', credential: 's' }]);
  assert.deepEqual(P.servidoresICE('stun:a'), [{ urls: 'stun:a' }]);
  assert.deepEqual(P.servidoresICE(undefined), []);
  assert.equal(P.nomeDaMaquina({ maquina: 'id-123456789' }), '123 456 789');
  assert.equal(P.nomeDaMaquina({ maquina: 'x', nome: '  Caixa 2 ' }), 'Caixa 2');
  assert.equal(P.nomeDaMaquina({ maquina: 'maquina-de-nome-longo' }), 'maquina-de-n…');
  assert.equal(P.nomeDaMaquina({ maquina: 'curta', nome: 'a\u0001b' }), 'curta');
  //          agora, ultimoEco, liberadoEm, atraso
  const casos = [[10000, 9000, 0, 50, 'on'], [10000, 9000, 0, 401, 'medio'], [10000, 9000, 0, 1001, 'mau'],
    [10000, 4000, 0, 50, 'mau'], [10000, 0, 6000, null, 'on'], [10000, 0, 4000, null, 'mau']];
  for (const [a, u, l, t, cor] of casos) assert.equal(P.corDaBolinha(a, u, l, t), cor, JSON.stringify([a, u, l, t]));
});

test('lerMedida e o painel: limites, "parada", medida velha', () => {
  assert.deepEqual(P.lerMedida({ codec: 'video/VP8', qs: 30, kbps: 2500 }), { codec: 'VP8', qs: 30, kbps: 2500 });
  for (const m of [{ codec: 'VP8', qs: 1001, kbps: 1 }, { codec: 'VP8', qs: 1, kbps: -1 }, { codec: '<b>', qs: 1, kbps: 1 },
    { codec: 'x'.repeat(25), qs: 1, kbps: 1 }, { codec: 'VP8', qs: '30', kbps: 1 }, null]) {
    assert.equal(P.lerMedida(m), null, JSON.stringify(m));
  }
  const local = { codec: 'VP9', fps: 12.4, mbps: 1.5, vivo: true };
  assert.deepEqual(P.painelDaMedida(7000, { codec: 'VP8', qs: 0, kbps: 0, em: 2000 }, local), { codec: 'VP8', fps: 'parada', mbps: 'parada' });
  assert.deepEqual(P.painelDaMedida(7000, { codec: 'VP8', qs: 30, kbps: 2500, em: 2000 }, local), { codec: 'VP8', fps: '30', mbps: '2.50 Mbps' });
  assert.deepEqual(P.painelDaMedida(9000, { codec: 'VP8', qs: 30, kbps: 2500, em: 2000 }, local), { codec: 'VP9', fps: '12', mbps: '1.50 Mbps' });
  assert.deepEqual(P.painelDaMedida(9000, null, { codec: '', fps: 0, mbps: 0, vivo: true }), { codec: '—', fps: 'parada', mbps: 'parada' });
  // The agent adapting to the link: its target and reason, checked.
  assert.deepEqual(P.lerMedida({ codec: 'VP8', qs: 15, kbps: 1900, alvo: 2100, rede: 'perda' }),
    { codec: 'VP8', qs: 15, kbps: 1900, alvo: 2100, rede: 'perda' });
  for (const x of [{ alvo: -1, rede: '' }, { alvo: 2100, rede: '<b>' }, { alvo: '2100', rede: '' }, { alvo: 2100, rede: 'toString' }]) {
    assert.deepEqual(P.lerMedida({ codec: 'VP8', qs: 15, kbps: 1900, ...x }), { codec: 'VP8', qs: 15, kbps: 1900 }, JSON.stringify(x));
  }
  assert.equal(P.textoDaRede(7000, { alvo: 2100, rede: 'perda', em: 2000 }), 'limitada (perda de pacotes) · alvo 2.10 Mbps');
  assert.equal(P.textoDaRede(7000, { alvo: 4000, rede: 'tamanho', em: 2000 }), 'limitada (meio tamanho) · alvo 4.00 Mbps');
  assert.equal(P.textoDaRede(7000, { alvo: 4000, rede: '', em: 2000 }), 'livre');
  assert.equal(P.textoDaRede(7000, { qs: 30, kbps: 2500, em: 2000 }), '—');
  assert.equal(P.textoDaRede(9000, { alvo: 2100, rede: 'perda', em: 2000 }), '—');
  assert.deepEqual(P.textoDoPainel('direto', 23.4), { caminho: 'direto', atraso: '23 ms', resumo: 'direto · 23 ms' });
  assert.deepEqual(P.textoDoPainel('', null), { caminho: '—', atraso: '—', resumo: '— · —' });
});

test('posição no quadro com tarja: escala, centro, bordas e tamanhos desconhecidos', () => {
  const caixa = { left: 10, top: 20, width: 800, height: 600 };  // 1280x720 fits as 800x450, bands of 75
  const casos = [
    [10, 95, { nx: 0, ny: 0 }], [810, 545, { nx: 1, ny: 1 }], [410, 320, { nx: 0.5, ny: 0.5 }],
    [10, 30, { nx: 0, ny: 0 }], [900, 700, { nx: 1, ny: 1 }], [210, 207.5, { nx: 0.25, ny: 0.25 }],
  ];
  for (const [x, y, esperado] of casos) assert.deepEqual(P.posicaoNoQuadro(x, y, caixa, 1280, 720), esperado, `${x},${y}`);
  // A tall picture: bands left and right.
  assert.deepEqual(P.posicaoNoQuadro(410, 20, caixa, 600, 1200), { nx: 0.5, ny: 0 });
  assert.deepEqual(P.posicaoNoQuadro(320, 320, caixa, 600, 1200), { nx: 0.2, ny: 0.5 });
  assert.equal(P.posicaoNoQuadro(1, 1, caixa, 0, 720), null);
  assert.equal(P.posicaoNoQuadro(1, 1, { left: 0, top: 0, width: 0, height: 0 }, 1280, 720), null);
});
